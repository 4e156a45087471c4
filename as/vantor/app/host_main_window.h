// The main window the host objects drive: set once at start-up (tests set a
// double); null while there is none.
#pragma once

class if_main_window;

if_main_window* host_main_window();
void host_set_main_window(if_main_window* window);
