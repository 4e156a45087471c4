// The screen-capture module's two creators, for the loader tests.
extern "C" int kqr_create_capturer(void**) { return 0; }
extern "C" int kqr_create_viewer(void**) { return 0; }
