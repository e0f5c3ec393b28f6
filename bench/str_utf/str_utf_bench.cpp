// UTF-8 to UTF-16 and back on ASCII, Latin-1, CJK, emoji and mixed text from 16 B to 16 MB: the library's
// cross-width string construction beside ICU (u_strFromUTF8 / u_strToUTF8) and utfcpp (utf8to16 / utf16to8).
// Each side allocates its output in every iteration, as the library's conversion does.

#include "vyr/str/str.h"

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>
#include <utf8.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	// The values double as numbers: fg_Sizes passes them as the first benchmark argument, and they
	// index mc_TextNames and the first dimension of the cache in fg_Input. EText_Mixed has to stay
	// last, because fg_Sizes loops up to it and fg_PickCodePoint draws one of the values 0 to 3
	// before it.
	enum EText
	{
		EText_Ascii,
		EText_Latin1,
		EText_Cjk,
		EText_Emoji,
		EText_Mixed,
	};

	// In the order of EText; fg_Label indexes it with the benchmark's first argument.
	char const *const mc_TextNames[] = {"ascii", "latin1", "cjk", "emoji", "mixed"};

	// For mixed text the kind is drawn anew for each code point, so the encoded lengths change
	// within one text rather than from block to block.
	uint32_t fg_PickCodePoint(EText _Text, std::mt19937 &_Random)
	{
		auto fRange = [&](uint32_t _First, uint32_t _Last) { return std::uniform_int_distribution<uint32_t>(_First, _Last)(_Random); };
		switch (_Text)
		{
		case EText_Ascii:
			return fRange(0x20, 0x7E);
		case EText_Latin1: // text in a Western language: mostly ASCII, one letter in five accented
			// A draw of 0 out of 0 to 4 takes the two-byte range, which averages 1.2 UTF-8 bytes
			// per code point.
			return fRange(0, 4) ? fRange(0x61, 0x7A) : fRange(0xC0, 0xFF);
		case EText_Cjk:
			// Three bytes each in UTF-8, one unit in UTF-16.
			return fRange(0x4E00, 0x9FFF);
		case EText_Emoji:
			// Above U+FFFF: four bytes in UTF-8 and a surrogate pair in UTF-16.
			return fRange(0x1F600, 0x1F64F);
		case EText_Mixed:
			break;
		}
		// The draw ends at 3, so it cannot pick EText_Mixed again and the recursion is one level
		// deep.
		return fg_PickCodePoint(EText(fRange(0, 3)), _Random);
	}

	// Whole code points up to the size in UTF-8 bytes.
	std::string fg_MakeUtf8(EText _Text, size_t _Size)
	{
		// The seed depends on kind and size alone, so a rerun with the same standard library
		// measures the same text.
		std::mt19937 Random(uint32_t(_Text) * 7919 + uint32_t(_Size));
		std::string Text;
		Text.reserve(_Size + 4);
		for (;;)
		{
			std::string Next;
			utf8::append(char32_t(fg_PickCodePoint(_Text, Random)), std::back_inserter(Next));
			// The first code point that does not fit ends the text, which may leave it up to three
			// bytes short: 16 bytes of CJK hold five code points, 15 bytes. Throughput is
			// therefore counted from the real size, not the requested one.
			if (Text.size() + Next.size() > _Size)
				break;
			Text += Next;
		}
		return Text;
	}

	// One text in the forms the benchmarks read: the standard strings feed ICU, utfcpp and the
	// "Into" runs, the library's strings feed its constructors.
	struct CInput
	{
		std::string m_Utf8;
		std::u16string m_Utf16;
		CStr m_Str;
		CWStr m_WStr;
	};

	// Builds an input on first request and keeps it until the process ends, so the benchmarks of
	// both directions share it. The slot is filled without a lock, which relies on no benchmark
	// here being registered with several threads.
	CInput const &fg_Input(EText _Text, size_t _Size)
	{
		// Five kinds by eight sizes; fg_Sizes uses six of the eight.
		static std::array<std::array<CInput *, 8>, 5> s_Inputs{};
		size_t iSize = 0;
		// Counts the factors of 16 above 16: 16 gives 0, 256 gives 1, 16 MB gives 5. Only powers
		// of 16 may be asked for, since 100 would land in the slot of 256.
		for (size_t Size = 16; Size < _Size; Size *= 16)
			++iSize;
		CInput *&pInput = s_Inputs[_Text][iSize];
		if (!pInput)
		{
			pInput = new CInput;
			pInput->m_Utf8 = fg_MakeUtf8(_Text, _Size);
			utf8::utf8to16(pInput->m_Utf8.begin(), pInput->m_Utf8.end(), std::back_inserter(pInput->m_Utf16));
			// No length is passed; the text holds no zero byte, as the lowest code point drawn is
			// 0x20.
			pInput->m_Str = CStr(pInput->m_Utf8.c_str(), EStrEncoding_Utf);
			pInput->m_WStr = CWStr(pInput->m_Str);
		}
		return *pInput;
	}

	// Both directions count the UTF-8 size, so their rates can be compared with each other.
	void fg_Label(benchmark::State &_State, size_t _nBytes)
	{
		_State.SetBytesProcessed(int64_t(_State.iterations()) * int64_t(_nBytes));
		_State.SetLabel(mc_TextNames[_State.range(0)]);
	}

	void BM_Vyr_Utf8To16(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			CWStr Wide(Input.m_Str);
			benchmark::DoNotOptimize(Wide.f_GetStr());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Icu_Utf8To16(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			// UTF-8 never gives more UTF-16 units than it has bytes (four bytes become two units
			// at most); the extra unit leaves room for ICU's terminator. The zero fill is part of
			// the measured time.
			std::u16string Wide(Input.m_Utf8.size() + 1, u'\0');
			int32_t nUnits = 0;
			// Reset in each iteration, because ICU returns at once when handed a code that already
			// holds a failure.
			UErrorCode Error = U_ZERO_ERROR;
			u_strFromUTF8(reinterpret_cast<UChar *>(Wide.data()), int32_t(Wide.size()), &nUnits, Input.m_Utf8.data(), int32_t(Input.m_Utf8.size()), &Error);
			Wide.resize(size_t(nUnits));
			benchmark::DoNotOptimize(Wide.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Utfcpp_Utf8To16(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			std::u16string Wide;
			Wide.reserve(Input.m_Utf8.size());
			utf8::utf8to16(Input.m_Utf8.begin(), Input.m_Utf8.end(), std::back_inserter(Wide));
			benchmark::DoNotOptimize(Wide.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Vyr_Utf16To8(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			CStr Narrow(Input.m_WStr);
			benchmark::DoNotOptimize(Narrow.f_GetStr());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Icu_Utf16To8(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			// A UTF-16 unit needs at most three bytes, and a surrogate pair four for its two
			// units. Four emoji are 8 units, so 25 bytes are allocated for 16 of output.
			std::string Narrow(Input.m_Utf16.size() * 3 + 1, '\0');
			int32_t nBytes = 0;
			UErrorCode Error = U_ZERO_ERROR;
			u_strToUTF8(Narrow.data(), int32_t(Narrow.size()), &nBytes, reinterpret_cast<UChar const *>(Input.m_Utf16.data()), int32_t(Input.m_Utf16.size()), &Error);
			Narrow.resize(size_t(nBytes));
			benchmark::DoNotOptimize(Narrow.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Utfcpp_Utf16To8(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		for (auto _ : _State)
		{
			std::string Narrow;
			Narrow.reserve(Input.m_Utf16.size() * 3);
			utf8::utf16to8(Input.m_Utf16.begin(), Input.m_Utf16.end(), std::back_inserter(Narrow));
			benchmark::DoNotOptimize(Narrow.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	// The conversions alone: each side writes into an output it keeps from one iteration to the next.
	template <typename t_CStr, typename t_CSource>
	void fg_VyrInto(benchmark::State &_State, std::basic_string<t_CSource> const &_Source, size_t _nBytes)
	{
		t_CStr Output;
		// The UTF-8 size covers both directions: it is the exact length of narrow output and at
		// least the unit count of wide output.
		Output.f_Reserve(mint(_nBytes + 1));
		for (auto _ : _State)
		{
			// Back to 0 in each iteration, so that every conversion starts at the front instead of
			// extending the last one.
			mint Position = 0;
			Output.f_Append(Position, EStrEncoding_Utf, _Source.data(), mint(_Source.size()));
			benchmark::DoNotOptimize(Output.f_GetStr());
		}
		fg_Label(_State, _nBytes);
	}

	void BM_Vyr_Utf8To16_Into(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		fg_VyrInto<CWStr>(_State, Input.m_Utf8, Input.m_Utf8.size());
	}

	void BM_Icu_Utf8To16_Into(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		// Sized once before the loop, so neither the allocation nor the zero fill is timed, unlike
		// in BM_Icu_Utf8To16.
		std::u16string Wide(Input.m_Utf8.size() + 1, u'\0');
		for (auto _ : _State)
		{
			int32_t nUnits = 0;
			UErrorCode Error = U_ZERO_ERROR;
			u_strFromUTF8(reinterpret_cast<UChar *>(Wide.data()), int32_t(Wide.size()), &nUnits, Input.m_Utf8.data(), int32_t(Input.m_Utf8.size()), &Error);
			benchmark::DoNotOptimize(Wide.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void BM_Vyr_Utf16To8_Into(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		// The size passed is that of the output, in UTF-8 bytes, not that of the UTF-16 source.
		fg_VyrInto<CStr>(_State, Input.m_Utf16, Input.m_Utf8.size());
	}

	void BM_Icu_Utf16To8_Into(benchmark::State &_State)
	{
		auto const &Input = fg_Input(EText(_State.range(0)), size_t(_State.range(1)));
		std::string Narrow(Input.m_Utf16.size() * 3 + 1, '\0');
		for (auto _ : _State)
		{
			int32_t nBytes = 0;
			UErrorCode Error = U_ZERO_ERROR;
			u_strToUTF8(Narrow.data(), int32_t(Narrow.size()), &nBytes, reinterpret_cast<UChar const *>(Input.m_Utf16.data()), int32_t(Input.m_Utf16.size()), &Error);
			benchmark::DoNotOptimize(Narrow.data());
		}
		fg_Label(_State, Input.m_Utf8.size());
	}

	void fg_Sizes(benchmark::internal::Benchmark *_pBenchmark)
	{
		for (int64_t Text = EText_Ascii; Text <= EText_Mixed; ++Text)
		{
			// Six sizes for each text, 30 rows per benchmark. Another step or start would break
			// the slot calculation in fg_Input.
			for (int64_t Size = 16; Size <= 16 << 20; Size *= 16)
				_pBenchmark->Args({Text, Size});
		}
	}
}

BENCHMARK(BM_Vyr_Utf8To16)->Apply(fg_Sizes);
BENCHMARK(BM_Icu_Utf8To16)->Apply(fg_Sizes);
BENCHMARK(BM_Utfcpp_Utf8To16)->Apply(fg_Sizes);
BENCHMARK(BM_Vyr_Utf16To8)->Apply(fg_Sizes);
BENCHMARK(BM_Icu_Utf16To8)->Apply(fg_Sizes);
BENCHMARK(BM_Utfcpp_Utf16To8)->Apply(fg_Sizes);
BENCHMARK(BM_Vyr_Utf8To16_Into)->Apply(fg_Sizes);
BENCHMARK(BM_Icu_Utf8To16_Into)->Apply(fg_Sizes);
BENCHMARK(BM_Vyr_Utf16To8_Into)->Apply(fg_Sizes);
BENCHMARK(BM_Icu_Utf16To8_Into)->Apply(fg_Sizes);
