// The window's first screen beside a bare WebKitGTK page (filled in below).
namespace kiv::bench {
int first_screen_rows(int) { return 0; }
} // namespace kiv::bench
