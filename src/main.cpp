/*
 * Hands the command line to appMain and returns its result.
 */
#include "core/app_main.hpp"

int main(int argc, char** argv) { return agent::core::appMain(argc, argv); }
