#include "app.h"
#include "sys/args.h"
#include "sys/stdio.h"

#ifdef _WIN32
int wmain(int argc, wchar_t**) {
  sys::PrepareStdio();
  return client::Run(sys::Arguments(argc, nullptr));
}
#else
int main(int argc, char** argv) {
  sys::PrepareStdio();
  return client::Run(sys::Arguments(argc, argv));
}
#endif
