/* Preloaded into the sanitizer test run: dlclose does nothing, so that the
 * libraries Mesa loads and unloads stay mapped until exit and LeakSanitizer
 * can name them in its reports (an unloaded library shows as an unknown
 * module, which no suppression matches). */
int dlclose(void *handle) {
  (void)handle;
  return 0;
}
