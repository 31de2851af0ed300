#include "gimp/plugin.h"

int main(int argc, char* argv[]) {
  return gimp_main(&subject_worker_gimp::kPlugInInfo, argc, argv);
}
