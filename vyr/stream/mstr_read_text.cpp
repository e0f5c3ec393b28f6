// CMStr's text reader, beside the streams it reads, so that the strings do not need them.
#include "vyr/str/mstr.h"
#include "vyr/stream/binary_stream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace NVyr::NStr
{
	CMStr &CMStr::f_ReadTextStream(NStream::CBinaryStream &_Stream, bool _bUtf8WithoutMark)
	{
		// An 8-bit block owned alone and large enough takes the bytes again: a large text would otherwise
		// come as fresh pages from the system on every read.
		CStr Reuse;
		if (m_Width == EWidth_8)
			Reuse = std::move(m_Str8);
		f_Clear();
		try
		{
			mint Position = _Stream.f_GetPosition();
			mint Remaining = std::max<mint>(_Stream.f_GetLength() - Position, 0);
			uint8_t Mark[4] = {};
			mint nMark = std::min<mint>(Remaining, 4);
			if (nMark)
				_Stream.f_ConsumeBytes(Mark, nMark);

			// Reads _nUnits units of t_CStr after _nSkip mark bytes into a new block; a trailing partial unit stays unread.
			auto fReadUnits = [&]<typename t_CStr>(mint _nSkip, mint _nUnits, bool _bSwap) {
				using CUnit = typename t_CStr::CUnit;
				_Stream.f_SetPosition(Position + _nSkip);
				t_CStr Str;
				if constexpr (std::is_same_v<t_CStr, CStr>)
					Str = std::move(Reuse);
				if (_nUnits <= 0)
					return t_CStr();
				Str.f_Reserve(_nUnits + 1, true);
				CUnit *pUnits = Str.f_GetWritable();
				_Stream.f_ConsumeBytes(pUnits, _nUnits * mint(sizeof(CUnit)));
				pUnits[_nUnits] = 0;
				if (_bSwap)
				{
					for (CUnit *pUnit = pUnits; *pUnit; ++pUnit)
						*pUnit = sizeof(CUnit) == 2 ? CUnit(__builtin_bswap16(uint16_t(*pUnit))) : CUnit(__builtin_bswap32(uint32_t(*pUnit)));
				}
				Str.f_SetEncoding(EStrEncoding_CodePoint);
				Str.f_CommitLength(_nUnits);
				return Str;
			};

			bool const bUtf32Big = Remaining >= 4 && std::memcmp(Mark, "\x00\x00\xFE\xFF", 4) == 0;
			bool const bUtf32Little = Remaining >= 4 && std::memcmp(Mark, "\xFF\xFE\x00\x00", 4) == 0;
			if (bUtf32Big || bUtf32Little)
			{
				CUStr Text = fReadUnits.template operator()<CUStr>(4, (Remaining - 4) / 4, bUtf32Big);
				Text.f_CommitLength(-1); // up to the first zero unit, as far as the units were turned
				fp_Set(Text);
			}
			else if (Remaining >= 3 && std::memcmp(Mark, "\xEF\xBB\xBF", 3) == 0)
			{
				CStr Bytes = fReadUnits.template operator()<CStr>(3, Remaining - 3, false);
				f_AssignUtf8(Bytes.f_GetStr(), Bytes.f_GetLength(), &Bytes);
			}
			else if (Remaining >= 2 && (std::memcmp(Mark, "\xFF\xFE", 2) == 0 || std::memcmp(Mark, "\xFE\xFF", 2) == 0))
			{
				CWStr Units = fReadUnits.template operator()<CWStr>(2, (Remaining - 2) / 2, Mark[0] == 0xFE);
				f_AssignUtf16(Units.f_GetStr(), Units.f_GetLength(), &Units);
			}
			else
			{
				CStr Bytes = fReadUnits.template operator()<CStr>(0, Remaining, false);
				if (_bUtf8WithoutMark)
					f_AssignUtf8(Bytes.f_GetStr(), Bytes.f_GetLength(), &Bytes);
				else
					fp_Set(Bytes);
			}
		}
		catch (...)
		{
			f_Clear();
			throw;
		}
		if (m_Width == EWidth_None)
			f_SetWidth(EWidth_8); // an empty remainder is an empty 8-bit text
		return *this;
	}
}
