// The SDK protocol's frame parser: arbitrary bytes cut into frames and every field reader run over each
// body, as the server and the client do; nothing may read outside the input.

#include "sdk/protocol/frame.h"
#include "sdk/protocol/frame_assembler.h"

#include <cstddef>
#include <cstdint>

using namespace NVyr::NSdk::NProtocol;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	CFrameAssembler Assembler;
	// Fed in two pieces, so that the kept start of a frame is exercised too.
	size_t Split = _Size ? _pData[0] % (_Size + 1) : 0;
	auto fFrame = [](CFrameHeader const &, uint8_t const *_pBody, size_t _BodySize) {
		CFrameReader Reader(_pBody, _BodySize);
		uint32_t Count;
		CTextView Text;
		uint64_t Wide;
		while (!Reader.f_IsBad() && !Reader.f_Finished())
		{
			if (Reader.f_Text(Text))
			{
				char16_t Copy[mc_MaxTextUnits + 1];
				Text.f_CopyTo(Copy);
			}
			else
				break;
			Reader.f_Count(Count, 4, mc_MaxListCount) && Reader.f_U64(Wide);
		}
		return true;
	};
	if (Assembler.f_Feed(_pData, Split, fFrame))
		Assembler.f_Feed(_pData + Split, _Size - Split, fFrame);
	return 0;
}
