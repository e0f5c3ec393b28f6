#pragma once
// Conversion one code point at a time, with the codecs alone: what every fast path must give. Shared by the
// string tests and the round-trip fuzz target.

#include "vyr/str/utf16.h"
#include "vyr/str/utf8.h"

#include <string>

namespace NVyrTest
{
	inline std::u16string fg_DecodeOneByOne(char const *_pText, char const *_pEnd)
	{
		std::u16string Units;
		NVyr::NStr::CUtf8Iterator Reader(_pText, _pEnd);
		while (uint32_t CodePoint = Reader.f_Next())
		{
			char16_t Pair[2];
			Units.append(Pair, NVyr::NStr::fg_EncodeUtf16CodePoint(CodePoint, Pair));
		}
		return Units;
	}

	inline std::string fg_DecodeOneByOne(char16_t const *_pText, char16_t const *_pEnd)
	{
		std::string Bytes;
		NVyr::NStr::CUtf16Iterator Reader(_pText, _pEnd);
		while (uint32_t CodePoint = Reader.f_Next())
		{
			char Buffer[6];
			char *pCursor = Buffer;
			NVyr::NStr::fg_EncodeUtf8CodePoint(CodePoint, pCursor, Buffer + sizeof(Buffer));
			Bytes.append(Buffer, pCursor);
		}
		return Bytes;
	}
}
