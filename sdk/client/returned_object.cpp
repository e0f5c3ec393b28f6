#include "sdk/client/returned_object.h"

#include <cstdint>
#include <cstdlib>

namespace NVyr::NSdk
{
	namespace
	{
		constexpr uint64_t mc_Marker = 0x51565A5265636F72ull;
		// Keeps the record 16-byte aligned behind the marker.
		struct alignas(16) CReturnedHeader
		{
			uint64_t m_Marker;
			uint64_t m_Size;
		};
	}

	void *fg_AllocReturned(size_t _Size) noexcept
	{
		auto *pHeader = static_cast<CReturnedHeader *>(std::calloc(1, sizeof(CReturnedHeader) + _Size));
		if (!pHeader)
			return nullptr;
		pHeader->m_Marker = mc_Marker;
		pHeader->m_Size = _Size;
		return pHeader + 1;
	}

	bool fg_FreeReturned(void *_pObject) noexcept
	{
		if (!_pObject || reinterpret_cast<uintptr_t>(_pObject) % alignof(CReturnedHeader) != 0)
			return false;
		CReturnedHeader *pHeader = static_cast<CReturnedHeader *>(_pObject) - 1;
		if (pHeader->m_Marker != mc_Marker)
			return false;
		pHeader->m_Marker = 0;
		std::free(pHeader);
		return true;
	}
}
