/*
 * Writes a text to a standard descriptor, converting a copy to UTF-8 first where its tag calls for
 * it.
 */
#include "vyr/sys/console.h"

#include "platform/console.h"

#include <algorithm>

namespace NVyr::NSys
{
	void fg_Console_Write(::NVyr::NStr::CStrNonTracked const &_Text, int _StdHandle)
	{
		using namespace ::NVyr::NStr;
		if (!NPlatform::fg_IsFileOpen(_StdHandle))
			return;
		CStrNonTracked Text = _Text;
		if (Text.f_GetEncoding() != EStrEncoding_Unspecified && Text.f_GetEncoding() != EStrEncoding_Utf)
			Text.f_ConvertToUtf8(EStrEncoding_Utf);
		char const *pText = Text.f_GetStr();
		mint Length = Text.f_GetLength();
		for (mint Done = 0; Done < Length;)
		{
			// 5000 bytes go out as 2047, 2047 and 906; a cut may fall inside a multi-byte
			// character.
			mint Piece = std::min(Length - Done, mc_ConsoleWritePiece);
			if (!NPlatform::fg_WriteAll(_StdHandle, pText + Done, size_t(Piece)))
				return;
			Done += Piece;
		}
	}
}
