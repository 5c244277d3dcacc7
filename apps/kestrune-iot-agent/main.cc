#include "agent/startup/entry_point.h"

int main(int argc, char** argv) { return ksvornick::RunMain(argc, argv); }
