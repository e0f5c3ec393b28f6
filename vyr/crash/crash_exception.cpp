// The exception: its type line (as far as Linux tells the causes apart), its address and the registers.
#include "vyr/crash/crash_report_writer.h"
#include "vyr/crash/crash_report_writer_details.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace NVyr::NRuntime
{
	namespace
	{
		void fg_AppendRegister(CCrashText &_oText, char const *_pName, uint64_t _Value) noexcept
		{
			_oText << _pName << "=0x";
			_oText.f_Hex(_Value);
		}
	}

	// Goes from the most certain source to the least: a text that came with the fault, then a
	// signal that was sent, then the kernel's code for a real fault. The sent cases must come
	// first, because the switch below reads addresses and codes that only a fault fills in.
	void fg_AppendCrashTypeText(CCrashText &_oText, CCrashFault const &_Fault) noexcept
	{
		// An empty text counts as none, so the signal is then examined.
		if (_Fault.m_pTypeText && *_Fault.m_pTypeText)
		{
			_oText << _Fault.m_pTypeText;
			return;
		}
		int Code = _Fault.m_Info.si_code;
		char const *pText = nullptr;
		// abort(): the process sends itself the signal.
		bool const bSent = Code == SI_USER || Code == SI_QUEUE || Code == SI_TKILL;
		// Must precede the branch below, which would otherwise report an abort as a signal sent by
		// the process's own id. Another process sending SIGABRT fails the pid test and is reported
		// there.
		if (_Fault.m_Signal == SIGABRT && bSent && _Fault.m_Info.si_pid == getpid())
		{
			_oText << "Abort: the program called abort()";
			return;
		}
		// Sent by a process (kill, sigqueue, tgkill): no fault, no address. A breakpoint the process raised
		// itself (the hang detector's) stays a breakpoint.
		if (bSent && !(_Fault.m_Signal == SIGTRAP && _Fault.m_Info.si_pid == getpid()))
		{
			// sigabbrev_np gives the name without its prefix, and null for a number it has no name
			// for. SIGTERM from process 1234 reads "Signal SIGTERM (15) sent by process 1234".
			char const *pName = sigabbrev_np(_Fault.m_Signal);
			(_oText << "Signal SIG" << (pName ? pName : "?") << " (").f_Decimal(_Fault.m_Signal) << ") sent by process ";
			_oText.f_Decimal(_Fault.m_Info.si_pid);
			return;
		}
		switch (_Fault.m_Signal)
		{
		case SIGSEGV:
		{
			// A fault just below the thread's stack, with the stack pointer at its end: the stack ran out.
			uint64_t const Address = uint64_t(_Fault.m_Info.si_addr);
			uint64_t const Rsp = uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RSP]);
			// The stack bounds must be known (high above low) and the code positive, so from the
			// kernel. With the stack's low end at 0x7f0000100000, the address must lie from
			// 0x7f0000000000 to 0x7f0000100fff and rsp below 0x7f0000110000. A wild pointer that
			// hits this range while rsp is far up the stack stays an access violation.
			if (Code > 0 && _Fault.m_StackHigh > _Fault.m_StackLow && Address < _Fault.m_StackLow + 4096
				&& Address + (uint64_t(1) << 20) >= _Fault.m_StackLow && Rsp < _Fault.m_StackLow + 65536)
			{
				_oText << "Stack overflow";
				return;
			}
			// Bit 1 of the x86 page fault error code is set for a write: 6 gives a write, 4 a
			// read. An instruction fetch (0x14) has it clear and reads as a read.
			bool bWrite = _Fault.m_Context.uc_mcontext.gregs[REG_ERR] & 2;
			_oText << (bWrite ? "Access violation trying to write to address: 0x" : "Access violation trying to read to address: 0x");
			_oText.f_Hex(uint64_t(_Fault.m_Info.si_addr));
			return;
		}
		case SIGBUS:
			pText = Code == BUS_ADRALN ? "Datatype misalignment" : "In page error";
			break;
		case SIGTRAP:
			// A breakpoint the process raised itself also ends here, its negative code being no
			// TRAP_TRACE.
			pText = Code == TRAP_TRACE ? "Single step" : "Breakpoint";
			break;
		case SIGILL:
			pText = Code == ILL_PRVOPC || Code == ILL_PRVREG ? "Priviledged instruction" : "Illegal instruction";
			break;
		case SIGFPE:
			// No default: an unlisted code leaves the text null and ends in the "Unknown" line,
			// which shows the signal's number.
			switch (Code)
			{
			case FPE_INTDIV:
				// The x86 divide error also covers a quotient that does not fit, such as INT_MIN /
				// -1.
				pText = "Integer divide by zero";
				break;
			case FPE_INTOVF:
				pText = "Integer overflow";
				break;
			case FPE_FLTDIV:
				pText = "Float divide by zero";
				break;
			case FPE_FLTOVF:
				pText = "Float overflow";
				break;
			case FPE_FLTUND:
				pText = "Float underflow";
				break;
			case FPE_FLTRES:
				pText = "Float inexact result";
				break;
			case FPE_FLTINV:
				pText = "Float invalid operation";
				break;
			case FPE_FLTSUB:
				pText = "Array bounds exceeded";
				break;
			}
			break;
		}
		if (pText)
			_oText << pText;
		else
			(_oText << "Unknown (").f_Hex(uint32_t(_Fault.m_Signal), 8) << ")";
	}

	void fg_AppendException(CCrashText &_oText, CCrashFault const &_Fault, bool _bSymbols) noexcept
	{
		_oText << "Unhandled exception\r\n\r\nException type: ";
		fg_AppendCrashTypeText(_oText, _Fault);
		_oText << "\r\n\r\n";
		_oText << "Exception address: ";
		// The instruction that was executing, not the data address, which the type line gives for
		// an access violation.
		fg_AppendSymbol(_oText, uint64_t(_Fault.m_Context.uc_mcontext.gregs[REG_RIP]), _bSymbols, false);
		_oText << "\r\n\r\n";
	}

	void fg_AppendRegisters(CCrashText &_oText, CCrashFault const &_Fault) noexcept
	{
		mcontext_t const &Registers = _Fault.m_Context.uc_mcontext;
		// The stored values are signed; as unsigned, the segment shifts below bring in zeros.
		auto fGreg = [&](int _Index) { return uint64_t(Registers.gregs[_Index]); };
		struct CRegister
		{
			char const *m_pBefore;
			char const *m_pName;
			int m_Index;
		};
		// Three to a line; the one-digit names r8 and r9 are followed by two spaces to keep the
		// columns aligned.
		static constexpr CRegister mc_aIntegerRegisters[] = {{"", "rdi", REG_RDI}, {" ", "rsi", REG_RSI}, {" ", "rax", REG_RAX},
			{"\r\n", "rbx", REG_RBX}, {" ", "rcx", REG_RCX}, {" ", "rdx", REG_RDX}, {"\r\n", "r8", REG_R8}, {"  ", "r9", REG_R9},
			{"  ", "r10", REG_R10}, {"\r\n", "r11", REG_R11}, {" ", "r12", REG_R12}, {" ", "r13", REG_R13}, {"\r\n", "r14", REG_R14},
			{" ", "r15", REG_R15}};
		static constexpr CRegister mc_aControlRegisters[] = {{"", "rip", REG_RIP}, {" ", "rbp", REG_RBP}, {" ", "rsp", REG_RSP}};
		_oText << "Integer registers:\r\n";
		for (CRegister const &Register : mc_aIntegerRegisters)
			fg_AppendRegister(_oText << Register.m_pBefore, Register.m_pName, fGreg(Register.m_Index));
		_oText << "\r\n\r\nControl registers:\r\n";
		for (CRegister const &Register : mc_aControlRegisters)
			fg_AppendRegister(_oText << Register.m_pBefore, Register.m_pName, fGreg(Register.m_Index));
		// gregs[REG_CSGSFS] holds cs, gs, fs and ss in 16-bit fields, in that order.
		uint64_t Segments = fGreg(REG_CSGSFS);
		(_oText << "\r\nSegCs=0x").f_Hex(Segments & 0xffff, 4);
		(_oText << " SegDs=0x").f_Hex(0, 4);
		(_oText << "\r\nSegEs=0x").f_Hex(0, 4);
		(_oText << " SegFs=0x").f_Hex((Segments >> 32) & 0xffff, 4);
		(_oText << "\r\nSegGs=0x").f_Hex((Segments >> 16) & 0xffff, 4);
		(_oText << " SegSs=0x").f_Hex((Segments >> 48) & 0xffff, 4);
		(_oText << "\r\nEFlags=0x").f_Hex(fGreg(REG_EFL) & 0xffffffff, 8) << "\r\n\r\n";
		(_oText << "Floating point registers:\r\nMXCSR=0x").f_Hex(_Fault.m_FloatState.mxcsr) << "\r\n";
		for (int i = 0; i < 16; i += 2)
		{
			for (int j = i; j < i + 2; ++j)
			{
				// Element 0 holds the lowest 32 bits, so the elements are printed from 3 down to
				// 0: a lone float 1.0 in the lowest lane ends the number with 3f800000.
				uint32_t const *pXmm = _Fault.m_FloatState._xmm[j].element;
				((_oText << (j == i ? "Xmm" : " Xmm")).f_Decimal(j) << "=0x").f_Hex(uint64_t(pXmm[3]) << 32 | pXmm[2]);
				_oText.f_Hex(uint64_t(pXmm[1]) << 32 | pXmm[0]);
			}
			_oText << "\r\n";
		}
		_oText << "\r\n";
	}
}
