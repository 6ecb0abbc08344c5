/*
 * Passes the arguments to appMain, whose result becomes the exit status.
 */
#include "daemon/app_main.hpp"

int main(int argc, char** argv) { return agent::daemon::appMain(argc, argv); }
