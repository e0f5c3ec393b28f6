#pragma once
// The service host's command-line options by name: exact bytes, case matters. Nodes come from the
// process-wide pool of the ordered maps.

#include "vyr/container/map.h"
#include "vyr/functional/function.h"
#include "vyr/str/str.h"

namespace NVyr::NService
{
	class COptionMap
	{
	public:
		// A handler may take the next argument as its value.
		using FHandler = NFunctional::TCFunction<void()>;

		void f_Add(char const *_pName, FHandler const &_fHandler) { (void)m_Map.f_FindOrInsert(NStr::CStr(_pName), _fHandler); }
		[[nodiscard]] FHandler const *f_Find(NStr::CStr const &_Name) const { return m_Map.f_Find(_Name); }

	private:
		NContainer::TCMap<NStr::CStr, FHandler> m_Map;
	};
}
