// tak_listener: the component listener of a database machine (see listener/TakListener.h).
#include "listener/TakListener.h"

int main(int argc, char** argv) {
  tak::ListenerOptions options;
  if (const int rc = tak::ParseListenerOptions(argc, argv, options); rc >= 0) return rc;
  return tak::RunListener(options);
}
