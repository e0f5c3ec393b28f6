/*
 * Checks that TCOnScopeExit runs its action once when the scope is left by return, exception or
 * break, and not at all after f_Release. The guard is tried with a policy type that acts on a
 * pointer, and with a pointer to a local closure. CHandle counts its closes, so a missed run and a
 * repeated run both show.
 */
#include "vyr/functional/on_scope_exit.h"
#include "vyr/mem/free_and_null.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace NVyr;
using NFunctional::TCOnScopeExit;

namespace
{
	struct CHandle
	{
		int m_Closes = 0;
		bool m_bOpen = true;
	};

	// Policy form: the guard holds the handle, the policy knows how to close it.
	struct CCloseHandle
	{
		void operator()(CHandle *_pHandle) const
		{
			++_pHandle->m_Closes;
			_pHandle->m_bOpen = false;
		}
	};

	enum class EExit
	{
		mc_Return,
		mc_Throw,
		mc_Success, // releases the guard
		mc_BreakOutOfLoop,
	};

	// Leaves the guarded scope in the given way.
	int fg_Guarded(CHandle &_Handle, EExit _Exit)
	{
		// The loop exists only to give break something to leave; no path reaches a second pass.
		for (int i = 0; i < 3; ++i)
		{
			TCOnScopeExit<CCloseHandle> Guard(&_Handle);
			if (_Exit == EExit::mc_Throw)
				throw std::runtime_error("failed");
			if (_Exit == EExit::mc_BreakOutOfLoop)
				break;
			if (_Exit == EExit::mc_Success)
			{
				Guard.f_Release();
				EXPECT_FALSE(Guard.f_IsArmed());
			}
			return 1;
		}
		return 0;
	}
}

static_assert(sizeof(TCOnScopeExit<CCloseHandle>) == 16);

TEST(OnScopeExit, RunsOnceOnEveryWayOutUnlessReleased)
{
	struct CCase
	{
		EExit m_Exit;
		int m_ExpectCloses;
	} const Cases[] = {
		{EExit::mc_Return, 1},
		{EExit::mc_Throw, 1},
		{EExit::mc_BreakOutOfLoop, 1},
		{EExit::mc_Success, 0},
	};
	for (auto const &Case : Cases)
	{
		CHandle Handle;
		try
		{
			fg_Guarded(Handle, Case.m_Exit);
		}
		catch (std::runtime_error const &)
		{
			EXPECT_EQ(Case.m_Exit, EExit::mc_Throw);
		}
		EXPECT_EQ(Handle.m_Closes, Case.m_ExpectCloses) << int(Case.m_Exit);
		EXPECT_EQ(Handle.m_bOpen, Case.m_ExpectCloses == 0);
	}
}

TEST(OnScopeExit, ClosureAndFreeAndNullForms)
{
	int Undone = 0;
	{
		auto fUndo = [&] { ++Undone; };
		// The guard keeps a pointer to fUndo, so the closure must be declared first: locals are
		// destroyed in reverse order.
		TCOnScopeExit Guard(&fUndo);
		EXPECT_TRUE(Guard.f_IsArmed());
	}
	EXPECT_EQ(Undone, 1);

	char *pBuffer = nullptr;
	{
		// fs_Alloc takes the size by reference, so it needs a variable.
		size_t Size = 64;
		pBuffer = static_cast<char *>(NMem::CAllocator_Heap::fs_Alloc(Size));
		auto fFree = [](char **_ppBuffer) { NMem::fg_HeapFreeAndNull(_ppBuffer); };
		// The guard gets the address of pBuffer, not its value, so that the policy can null the
		// caller's pointer.
		TCOnScopeExit<decltype(fFree)> Guard(&pBuffer);
	}
	EXPECT_EQ(pBuffer, nullptr); // freed once (the sanitizer build checks the heap side)
}
