// The installer program `install`.
#include "installer/installer_app.h"

int main(int argc, char** argv) { return RunInstallerProgram(argc, argv); }
