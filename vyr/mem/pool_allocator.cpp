#include "vyr/mem/pool_allocator.h"

#include "vyr/system/system.h"

namespace NVyr::NMem
{
	CExitList &fg_PoolExitList(CExitList *_pExitList) noexcept
	{
		return _pExitList ? *_pExitList : CSystem::fs_Get().m_ExitList;
	}
}
