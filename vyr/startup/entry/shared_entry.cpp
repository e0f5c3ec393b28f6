// The entry of a shared object built on the library (linked through vyr_link_shared_entry): start-up from
// a constructor that runs before the object's other initialisers. The object's copy of the library is its
// own (its symbols stay inside the object), so it starts, counts its loads and ends apart from the
// executable's copy; its exit sequence runs when the object is unloaded or the process ends.

#include "vyr/startup/startup.h"

namespace
{
	__attribute__((constructor(101))) void fg_Start()
	{
		NVyr::NRuntime::fg_Startup(true);
	}
}
