#include "gimp/gimp3/plugin.h"

int main(int argc, char* argv[]) {
  return gimp_main(subject_worker_gimp3::plug_in_type(), argc, argv);
}
