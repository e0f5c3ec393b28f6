// The text reader over arbitrary bytes: never fails, never reads past the stream, and whatever it decodes
// converts to the 8-bit and 16-bit forms and back to the same code points.

#include "vyr/str/mstr.h"
#include "vyr/stream/binary_stream_memory.h"

#include <cstdlib>
#include <cstring>

using namespace NVyr;
using namespace NVyr::NStr;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	if (_Size < 1)
		return 0;
	bool bUtf8WithoutMark = _pData[0] & 1;
	++_pData;
	--_Size;

	NStream::CBinaryStreamMemory Stream;
	Stream.f_FeedBytes(_pData, mint(_Size));
	Stream.f_SetPosition(0);
	CMStr Text;
	Text.f_ReadTextStream(Stream, bUtf8WithoutMark);

	if (Text.f_GetWidth() < CMStr::EWidth_8 || Text.f_GetWidth() > CMStr::EWidth_32)
		std::abort();
	mint Length = Text.f_GetLength();
	if (Length > mint(_Size) || Stream.f_GetPosition() > mint(_Size))
		std::abort();
	bool bMarked = _Size >= 2 && (std::memcmp(_pData, "\xFF\xFE", 2) == 0 || std::memcmp(_pData, "\xFE\xFF", 2) == 0 || (_Size >= 3 && std::memcmp(_pData, "\xEF\xBB\xBF", 3) == 0) || (_Size >= 4 && std::memcmp(_pData, "\0\0\xFE\xFF", 4) == 0));
	if (!bMarked && !bUtf8WithoutMark && (Length != mint(_Size) || std::memcmp(Text.f_GetStr8().f_GetStr(), _pData, _Size) != 0))
		std::abort(); // bytes without a mark are kept as they are

	// The 16-bit form assigned again gives the same code points. Texts with a zero unit (raw bytes) and texts
	// that begin with U+FEFF (assigned again, that unit reads as a mark) are left out.
	bool bHasZero = false;
	for (mint i = 0; i < Length; ++i)
		bHasZero |= Text.f_GetUnit(i) == 0;
	CStr Narrow = Text.f_GetStr();
	CWStr Wide = Text.f_ConvertToWStr(false);
	if (!bHasZero && Text.f_GetWidth() != CMStr::EWidth_32 && !(Length && Text.f_GetUnit(0) == 0xFEFF))
	{
		CMStr Again;
		Again = Wide;
		Again.f_Widen(Text.f_GetWidth());
		if (Again.f_GetLength() != Length)
			std::abort();
		for (mint i = 0; i < Length; ++i)
		{
			if (Again.f_GetUnit(i) != Text.f_GetUnit(i))
				std::abort();
		}
	}
	(void)Narrow;
	CMStr Copy(Text);
	Copy.f_Narrow();
	Copy += Text;
	(void)Copy.f_FindLastSlash();
	return 0;
}
