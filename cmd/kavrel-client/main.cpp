#include "app.h"
#include "sys/args.h"
#include "sys/stdio.h"

// On Windows the arguments come from GetCommandLineW, whatever argv holds.
int main(int argc, char** argv) {
  sys::PrepareStdio();
  return client::Run(sys::Arguments(argc, argv));
}
