// Entry of the component server program.
#include "server/TAK_INFORMIX.h"

int main(int argc, char** argv) { return tak::TakMain(argc, argv); }
