// The faulting thread's stack: the trace taken on it in the handler, its bounds, and the log's stack trace
// (with symbols) and raw stack.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include "platform/back_trace.h"
#include "vyr/crash/process_maps.h"
#include "vyr/crash/symbol_resolver.h"

#include <csignal>
#include <cstring>
#include <dlfcn.h>

namespace NVyr::NRuntime
{
	namespace
	{
		constinit CSymbol g_Symbol; // too large for the stack; only the report thread looks symbols up

		void fg_CaptureRun(void *_pTrace) noexcept
		{
			NPlatform::fg_CaptureStackBackTraceEnds(*static_cast<NPlatform::CBackTraceEnds *>(_pTrace));
		}

		// The mapping that holds _Address, from the text of /proc/self/maps; false when none or not readable.
		bool fg_FindMapping(char const *_pMaps, size_t _Size, uint64_t _Address, uint64_t &_oStart, uint64_t &_oEnd) noexcept
		{
			for (char const *p = _pMaps, *pEnd = _pMaps + _Size; p < pEnd;)
			{
				CMapsLine Line;
				p = fg_ParseMapsLine(p, pEnd, Line);
				if (_Address >= Line.m_Start && _Address < Line.m_End)
				{
					_oStart = Line.m_Start;
					_oEnd = Line.m_End;
					return Line.m_bRead;
				}
			}
			return false;
		}
	}

	namespace
	{
		struct CCodeRead
		{
			uint64_t m_Address;
			unsigned char m_aBytes[8];
		};

		void fg_ReadCode(void *_pRead) noexcept
		{
			auto &Read = *static_cast<CCodeRead *>(_pRead);
			memcpy(Read.m_aBytes, reinterpret_cast<void const *>(Read.m_Address), sizeof(Read.m_aBytes));
		}

		// Whether _Address follows a call instruction of a loaded module: a return address. The module's file
		// may be cut short, so the code is read guarded.
		bool fg_IsReturnAddress(uint64_t _Address) noexcept
		{
			dl_find_object Module{};
			CCodeRead Read{_Address - sizeof(CCodeRead::m_aBytes), {}};
			if (_Address < sizeof(Read.m_aBytes) || _dl_find_object(reinterpret_cast<void *>(_Address), &Module) != 0
				|| fg_RunFaultGuarded(&fg_ReadCode, &Read, false))
				return false;
			unsigned char const *pEnd = Read.m_aBytes + sizeof(Read.m_aBytes);
			if (pEnd[-5] == 0xe8) // call rel32
				return true;
			// call r/m64: 0xff, then a ModRM byte whose reg field is 2; its length follows from mod and r/m.
			for (int Length = 2; Length <= 7; ++Length)
			{
				unsigned const ModRm = pEnd[-Length + 1];
				if (pEnd[-Length] != 0xff || (ModRm >> 3 & 7) != 2)
					continue;
				unsigned const Mod = ModRm >> 6;
				unsigned const Rm = ModRm & 7;
				int Expected = 2; // a register, or one holding the address
				if (Mod == 1)
					Expected = 3;
				else if (Mod == 2 || (Mod == 0 && Rm == 5))
					Expected = 6;
				if (Mod != 3 && Rm == 4)
					Expected += Length >= 3 && Mod == 0 && (pEnd[-Length + 2] & 7) == 5 ? 5 : 1; // the SIB byte, and its disp32
				if (Expected == Length)
					return true;
			}
			return false;
		}
	}

	// _bReturn: a return address, looked up less one so that the line is the call's.
	void fg_AppendSymbol(CCrashText &_oText, uint64_t _Address, bool _bSymbols, bool _bWithLine, bool _bReturn) noexcept
	{
		fg_NoteCrashWriterProgress();
		_oText << "0x";
		_oText.f_Hex(_Address);
		if (!_bSymbols || !_Address || !CSymbolResolver::fs_Lookup(_Address - _bReturn, g_Symbol))
			return;
		char const *pName = g_Symbol.m_pModule;
		if (!pName || !*pName)
			pName = g_ExecutablePath;
		_oText << (_bWithLine ? " " : " (") << pName << "!";
		if (g_Symbol.m_Function[0])
			_oText << g_Symbol.m_Function;
		else
			(_oText << "+0x").f_Hex(g_Symbol.m_ModuleOffset + _bReturn, 1);
		if (!_bWithLine)
			_oText << ")";
		else if (g_Symbol.m_File[0])
			(_oText << "\r\n"
					<< g_Symbol.m_File << ":")
				.f_Decimal(int64_t(g_Symbol.m_Line));
		else
			_oText << "\r\n?:0";
	}

	// A thread whose bounds are unknown (started outside the library) and whose fault lies in the guard
	// below a stack: the guard's upper neighbour, when writable and joined to it, is the stack.
	void fg_FindOverflowedStack(char const *_pMaps, size_t _Size, CCrashFault &_oFault) noexcept
	{
		if (_oFault.m_Signal != SIGSEGV || _oFault.m_Info.si_code <= 0)
			return;
		uint64_t const Address = uint64_t(_oFault.m_Info.si_addr);
		uint64_t const Rsp = uint64_t(_oFault.m_Context.uc_mcontext.gregs[REG_RSP]);
		uint64_t GuardStart = 0, GuardEnd = 0;
		bool bGuard = false;
		for (char const *p = _pMaps, *pEnd = _pMaps + _Size; p < pEnd;)
		{
			CMapsLine Line;
			p = fg_ParseMapsLine(p, pEnd, Line);
			if (bGuard && Line.m_Start == GuardEnd && Line.m_bRead && Line.m_bWrite && Rsp >= GuardStart && Rsp < Line.m_Start + 65536)
			{
				_oFault.m_StackLow = Line.m_Start;
				_oFault.m_StackHigh = Line.m_End;
				return;
			}
			bGuard = Address >= Line.m_Start && Address < Line.m_End && !Line.m_bRead;
			GuardStart = Line.m_Start;
			GuardEnd = Line.m_End;
		}
	}

	void fg_CaptureCrashTrace(CCrashFault &_oFault) noexcept
	{
		// The handler's own frames and the signal frame come first: the walk is kept from the interrupted
		// instruction on. Room for them beyond the trace's own.
		constexpr size_t mc_Room = mc_MaxCrashTraceFrames + 64;
		constexpr size_t mc_nEnd = mc_CrashTraceEndFrames;
		static constinit uint64_t s_aAddresses[mc_Room];
		static constinit uint64_t s_aFrames[mc_Room];
		static constinit uint64_t s_aTail[mc_nEnd];
		static constinit uint64_t s_aTailFrames[mc_nEnd];
		_oFault.m_nTrace = 0;
		_oFault.m_nTraceHead = 0;
		_oFault.m_nTraceLeftOut = 0;
		_oFault.m_TraceCutSignal = 0;
		uint64_t const Rip = uint64_t(_oFault.m_Context.uc_mcontext.gregs[REG_RIP]);
		// A corrupt frame or a module whose file was cut short makes the unwinder fault: the frames it
		// reported before that are kept (each is counted once written).
		NPlatform::CBackTraceEnds Trace{s_aAddresses, s_aFrames, mc_Room, s_aTail, s_aTailFrames, mc_nEnd};
		_oFault.m_TraceCutSignal = fg_RunFaultGuarded(&fg_CaptureRun, &Trace, false);
		size_t const n = Trace.m_nAddresses;
		for (size_t i = 0; i < n && i < 64; ++i)
		{
			if (s_aAddresses[i] != Rip)
				continue;
			uint64_t *pTrace = _oFault.m_aTrace;
			uint64_t *pFrames = _oFault.m_aTraceFrames;
			if (n - i + Trace.m_nRest <= mc_MaxCrashTraceFrames)
			{
				memcpy(pTrace, s_aAddresses + i, (n - i) * sizeof(uint64_t));
				memcpy(pFrames, s_aFrames + i, (n - i) * sizeof(uint64_t));
				_oFault.m_nTrace = _oFault.m_nTraceHead = n - i;
				return;
			}
			// Deeper: the first frames, then the last of the walk's rest (the end of the first part's room,
			// then the ring, oldest first).
			memcpy(pTrace, s_aAddresses + i, mc_nEnd * sizeof(uint64_t));
			memcpy(pFrames, s_aFrames + i, mc_nEnd * sizeof(uint64_t));
			size_t nTrace = mc_nEnd;
			size_t const nInRing = Trace.m_nRest < mc_nEnd ? Trace.m_nRest : mc_nEnd;
			size_t const nFromRoom = mc_nEnd - nInRing < n - i - mc_nEnd ? mc_nEnd - nInRing : n - i - mc_nEnd;
			memcpy(pTrace + nTrace, s_aAddresses + n - nFromRoom, nFromRoom * sizeof(uint64_t));
			memcpy(pFrames + nTrace, s_aFrames + n - nFromRoom, nFromRoom * sizeof(uint64_t));
			nTrace += nFromRoom;
			for (size_t k = Trace.m_nRest - nInRing; k < Trace.m_nRest; ++k, ++nTrace)
			{
				pTrace[nTrace] = s_aTail[k % mc_nEnd];
				pFrames[nTrace] = s_aTailFrames[k % mc_nEnd];
			}
			_oFault.m_nTrace = nTrace;
			_oFault.m_nTraceHead = mc_nEnd;
			_oFault.m_nTraceLeftOut = n - i + Trace.m_nRest - nTrace;
			return;
		}
	}

	// The stack: the thread's own bounds where known (a stack pointer that overflowed lies below them),
	// cut to the readable mapping that holds the stack's top; else the mapping that holds the stack
	// pointer. False when no readable mapping holds it.
	bool fg_FindStack(CCrashFault const &_Fault, CMapsText const &_Maps, uint64_t &_oLimit, uint64_t &_oBase) noexcept
	{
		uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
		_oLimit = 0;
		_oBase = 0;
		if (_Fault.m_StackHigh > _Fault.m_StackLow && Rsp < _Fault.m_StackHigh && Rsp + (uint64_t(1) << 20) >= _Fault.m_StackLow)
		{
			bool const bStack = fg_FindMapping(_Maps.m_pText, _Maps.m_Size, _Fault.m_StackHigh - 1, _oLimit, _oBase);
			_oLimit = _oLimit > _Fault.m_StackLow ? _oLimit : _Fault.m_StackLow;
			_oBase = _oBase < _Fault.m_StackHigh ? _oBase : _Fault.m_StackHigh;
			return bStack;
		}
		return fg_FindMapping(_Maps.m_pText, _Maps.m_Size, Rsp, _oLimit, _oBase);
	}

	void fg_AppendStackTrace(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols, bool _bStack, uint64_t _StackLimit,
		uint64_t _StackBase) noexcept
	{
		_oText << "StackTrace: \r\n";
		if (_Fault.m_nTrace)
		{
			// The unwinder's: the canonical frame address less 16 is where a frame pointer would point.
			for (size_t i = 0; i < _Fault.m_nTrace; ++i)
			{
				if (i == _Fault.m_nTraceHead && _Fault.m_nTraceLeftOut)
					(_oText << "... ").f_Decimal(int64_t(_Fault.m_nTraceLeftOut)) << " frames left out here ...\r\n\r\n";
				fg_AppendSymbol(_oText, _Fault.m_aTrace[i], _bSymbols, true, i != 0);
				(_oText << "\r\nStackFrame: 0x").f_Hex(_Fault.m_aTraceFrames[i] - 16) << "\r\n\r\n";
			}
			if (_Fault.m_TraceCutSignal)
				(_oText << "The stack trace is cut here: reading the next frame faulted (signal ").f_Decimal(_Fault.m_TraceCutSignal) << ").\r\n\r\n";
			return;
		}
		if (_Fault.m_TraceCutSignal)
		{
			(_oText << "The unwinder faulted (signal ").f_Decimal(_Fault.m_TraceCutSignal)
				<< ") before the interrupted instruction: this trace follows the frame pointers.\r\n";
		}
		uint64_t Frame = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RBP]);
		uint64_t Address = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RIP]);
		uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
		// The code at the interrupted instruction could not be fetched (a module cut short, a null function):
		// when that is a call's target, its first instruction did not run, the frame pointer is still the
		// caller's and the return into the caller lies at the stack pointer.
		bool bAtEntry = (_Fault.m_Signal == SIGSEGV || _Fault.m_Signal == SIGBUS) && _Fault.m_Info.si_code > 0
			&& uint64_t(_Fault.m_Info.si_addr) == Address && _bStack && Rsp >= _StackLimit && Rsp + 8 > Rsp && Rsp + 8 <= _StackBase
			&& fg_IsReturnAddress(*reinterpret_cast<uint64_t const *>(Rsp));
		for (size_t i = 0; i < mc_MaxCrashTraceFrames; ++i)
		{
			fg_AppendSymbol(_oText, Address, _bSymbols, true, i != 0);
			_oText << "\r\n";
			if (bAtEntry)
			{
				// Where its frame pointer would point, had it pushed one.
				(_oText << "StackFrame: 0x").f_Hex(Rsp - 8) << "\r\n\r\n";
				Address = *reinterpret_cast<uint64_t const *>(Rsp);
				bAtEntry = false;
				continue;
			}
			if (!_bStack || Frame < _StackLimit || Frame + 16 < Frame || Frame + 16 > _StackBase)
				break;
			(_oText << "StackFrame: 0x").f_Hex(Frame) << "\r\n\r\n";
			uint64_t const *pFrame = reinterpret_cast<uint64_t const *>(Frame);
			Address = pFrame[1];
			// Each caller's frame lies above its callee's: anything else is no frame chain.
			if (pFrame[0] <= Frame)
				break;
			Frame = pFrame[0];
		}
	}

	// The raw stack from just below the stack pointer (the red zone) to the stack's top; of a deep stack a
	// window at each end, with a line for what lies between.
	void fg_AppendRawStack(CCrashText &_oText, CCrashFault const &_Fault, uint64_t _StackLimit, uint64_t _StackBase) noexcept
	{
		uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
		_oText << "\r\n";
		uint64_t From = Rsp - 128 >= _StackLimit && Rsp - 128 < _StackBase ? (Rsp - 128) & ~uint64_t(31) : _StackLimit;
		if (From < _StackLimit)
			From = _StackLimit;
		uint64_t GapStart = _StackBase;
		uint64_t GapEnd = _StackBase;
		if (_StackBase - From > 2 * mc_CrashStackWindow)
		{
			GapStart = From + mc_CrashStackWindow;
			GapEnd = (_StackBase - mc_CrashStackWindow) & ~uint64_t(31);
		}
		// The resources, the modules and the extra text still fit after it.
		size_t const Keep = (size_t(1) << 20) + 2 * _Fault.m_ExtraTextSize;
		for (uint64_t Line = From; Line < _StackBase && _oText.f_GetRoom() > Keep; Line += 32)
		{
			if (Line == GapStart)
			{
				(_oText << "... ").f_Decimal(int64_t(GapEnd - GapStart)) << " bytes left out here ...\r\n";
				Line = GapEnd;
			}
			(_oText << "0x").f_Hex(Line) << ": ";
			for (uint64_t Group = Line; Group < Line + 32 && Group < _StackBase; Group += 8)
			{
				unsigned char const *pBytes = reinterpret_cast<unsigned char const *>(Group);
				uint64_t Value = 0;
				for (int b = 0; b < 8; ++b)
					Value = Value << 8 | pBytes[b];
				_oText.f_Hex(Value) << " ";
			}
			_oText << "\r\n";
		}
		(_oText << "0x").f_Hex(_StackBase) << ": ";
	}
}
