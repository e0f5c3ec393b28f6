/*
 * Pairs calloc with free and tracks no blocks.
 */
#include "sdk/client/returned_object.h"

#include <cstdlib>

namespace NVyr::NSdk
{
	void *fg_AllocReturned(size_t _Size) noexcept
	{
		return std::calloc(1, _Size);
	}

	bool fg_FreeReturned(void *_pObject) noexcept
	{
		// free itself accepts null; the check only changes the result.
		if (!_pObject)
			return false;
		std::free(_pObject);
		return true;
	}
}
