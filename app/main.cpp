/*
 * Hands the command line to run_app, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return tallyglass::run_app(argc, argv); }
