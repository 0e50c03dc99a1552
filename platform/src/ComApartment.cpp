/*
 * Counts initialisations per thread: the first sets the threading mode, later ones in that mode
 * add to the count, and one in the other mode is refused uncounted.
 */
#include "nrplatform/ComApartment.h"

namespace nr::platform {
namespace {

struct Apartment {
  int count = 0;
  bool multithreaded = false;
};

thread_local Apartment t_apartment;

}  // namespace

int32_t comInitialize(bool multithreaded) {
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.multithreaded = multithreaded;
    a.count = 1;
    return kS_OK;
  }
  if (a.multithreaded != multithreaded) return kRPC_E_CHANGED_MODE;
  ++a.count;
  return kS_FALSE;
}

void comUninitialize() {
  // Back at zero, the next comInitialize may choose either mode.
  if (t_apartment.count > 0) --t_apartment.count;
}

int comInitCount() { return t_apartment.count; }

}  // namespace nr::platform
