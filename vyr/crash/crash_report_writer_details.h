#pragma once
// What the crash report writer's files share. crash_report_writer.cpp writes the report step by step; the
// parts live in files of their own: the reserve descriptors, the time stamps, the crash folder and its
// files, standard error and the system log, the process's mappings, resources and modules, the exception
// and its registers, the stacks. Like the writer, none of them allocates from the heap or takes a lock.

#include "vyr/crash/crash_text.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NRuntime
{
	// From crash_report_writer.h, which the parts include themselves.
	struct CCrashFault;
	struct CCrashTime;

	// The arena's parts: the file of mappings (to start with: a larger one is mapped when the process has
	// more), the message, the dumps' scratch (likewise), the log text.
	inline constexpr size_t mc_MapsSize = 512 * 1024;
	inline constexpr size_t mc_MessageSize = 64 * 1024;
	inline constexpr size_t mc_DumpScratchSize = 4 * 1024 * 1024;

	// Fixed at installation by fg_PrepareCrashReportWriter, read by the writer.
	extern int64_t g_UtcOffsetSeconds;
	extern char g_UserDataDirectory[];
	extern char g_ExecutablePath[];

	// crash_reserve_descriptors.cpp
	void fg_KeepReserveDescriptors() noexcept;
	void fg_ReleaseReserveDescriptors() noexcept;
	void fg_KeepReserveAddressSpace() noexcept;
	void fg_ReleaseReserveAddressSpace() noexcept;

	// crash_time.cpp
	CCrashTime fg_LocalNow() noexcept;

	// crash_system_log.cpp
	void fg_WriteStdError(char const *_pText, size_t _Size) noexcept;
	void fg_WriteStdErrorAndLog(char const *_pText, size_t _Size) noexcept;

	// crash_modules.cpp
	// The mappings, whole: with thousands of threads they outgrow the arena's part, and then a mapping of
	// their size holds them.
	struct CMapsText
	{
		char *m_pText;
		size_t m_Size;
		char *m_pOwn = nullptr;
		size_t m_OwnSize = 0;
	};
	CMapsText fg_ReadMaps(char *_pArenaPart) noexcept;
	void fg_AppendResources(CCrashText &_oText, char const *_pMaps, size_t _MapsSize) noexcept;
	void fg_AppendModules(CCrashText &_oText, char const *_pMaps, size_t _MapsSize) noexcept;

	// crash_exception.cpp
	void fg_AppendException(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols) noexcept;
	void fg_AppendRegisters(CCrashText &_oText, CCrashFault const &_Fault) noexcept;

	// crash_stack.cpp
	void fg_AppendSymbol(CCrashText &_oText, uint64_t _Address, bool _bSymbols, bool _bWithLine, bool _bReturn = false) noexcept;
	void fg_FindOverflowedStack(char const *_pMaps, size_t _Size, CCrashFault &_oFault) noexcept;
	bool fg_FindStack(CCrashFault const &_Fault, CMapsText const &_Maps, uint64_t &_oLimit, uint64_t &_oBase) noexcept;
	void fg_AppendStackTrace(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols, bool _bStack, uint64_t _StackLimit,
		uint64_t _StackBase) noexcept;
	void fg_AppendRawStack(CCrashText &_oText, CCrashFault const &_Fault, uint64_t _StackLimit, uint64_t _StackBase) noexcept;
}
