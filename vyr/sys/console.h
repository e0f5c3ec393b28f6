#pragma once
// Writing text to the process's standard output or error, whatever they lead to.

#include "platform/console.h"
#include "vyr/str/str.h"

namespace NVyr::NSys
{
	// The standard handle ids: the descriptors of standard output and error.
	inline constexpr int mc_StdOutputHandle = NPlatform::mc_StdOutput;
	inline constexpr int mc_StdErrorHandle = NPlatform::mc_StdError;
	// Bytes per write; a longer text goes out in several writes.
	inline constexpr mint mc_ConsoleWritePiece = 2047;

	// Writes the text as UTF-8 (text tagged unspecified goes out as it is) to the descriptor _StdHandle in
	// pieces of at most mc_ConsoleWritePiece bytes; a closed descriptor gets nothing and the first failed
	// write ends the output. Nothing is reported: this is the last resort of error reports.
	void fg_Console_Write(::NVyr::NStr::CStrNonTracked const &_Text, int _StdHandle);
}
