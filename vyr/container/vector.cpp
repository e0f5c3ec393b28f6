#include "vyr/container/vector.h"

#include "vyr/exception/exception.h"

namespace NVyr::NContainer
{
	CVectorData const CVectorData::ms_Empty{0, 0};

	// The bound-check exception always carries the same site texts, wherever the bad index came from.
	void CVectorBoundsCheck::fs_RaiseOutOfBounds()
	{
		throw CExceptionListBoundCheck("vyr_list_vector", 58, "NVyr::NContainer::CVectorBoundsCheck::fs_CheckBounds", "Tried to access element outside list");
	}

	namespace NPrivate
	{
		void fg_RaiseVectorOutOfMemory()
		{
			DVyrThrow(NException::CExceptionMemory, "Out of memory trying to allocate objects in vector");
		}
	}
}
