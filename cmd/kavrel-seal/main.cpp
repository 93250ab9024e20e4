#include "seal_tool.h"
#include "sys/args.h"
#include "sys/stdio.h"

// On Windows the arguments come from GetCommandLineW, whatever argv holds.
int main(int argc, char** argv) {
  sys::PrepareStdio();
  return seal::Main(sys::Arguments(argc, argv));
}
