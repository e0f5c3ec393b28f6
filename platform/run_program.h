#pragma once
// Runs a program directly with posix_spawn, never through a shell, and collects what it writes to its
// standard output and standard error. Its standard input is /dev/null; it starts with every signal
// unblocked and at its default action, whatever the caller blocks.

#include <string>

namespace NVyr::NPlatform
{
	struct CProgramResult
	{
		int m_ExitCode = -1; // -1 when a signal ended it
		int m_Signal = 0;
		std::string m_Output;
		std::string m_Errors;
	};

	// _pProgram is searched in PATH when it holds no "/". _ppArguments ends with a null pointer and begins
	// with the program's name. 0 when the program ran to its end (_oResult tells how), else the errno of
	// the call named in _opFailedCall.
	int fg_RunProgram(char const *_pProgram, char const *const *_ppArguments, CProgramResult &_oResult, char const *&_opFailedCall);
}
