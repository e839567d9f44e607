// The program of the test units' shared precompiled header (cmake/Testing.cmake): it is never
// built, only its header is.
int main() { return 0; }
