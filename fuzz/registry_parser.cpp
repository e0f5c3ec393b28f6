// Feeds arbitrary bytes to the settings parser. Every input must either parse or raise the library's
// exception; the tree it leaves must be well formed and reachable by path.

#include "vyr/registry/registry.h"
#include "vyr/stream/binary_stream_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace NVyr;
using NRegistry::CRegistry;

namespace
{
	// Siblings in order, each a child of its parent, and the first of each key text found by its path.
	void fg_Check(CRegistry const &_Node, uint32_t _Depth)
	{
		if (_Depth > CRegistry::mc_MaxNesting + 1)
			std::abort();
		CRegistry const *pPrevious = nullptr;
		for (CRegistry const &Child : _Node.f_GetChildren())
		{
			if (Child.f_GetParent() != &_Node)
				std::abort();
			bool bFirstOfKey = !pPrevious || pPrevious->f_GetNodeKey().m_Key.f_GetLength() != Child.f_GetNodeKey().m_Key.f_GetLength()
				|| std::strcmp(pPrevious->f_GetNodeKey().m_Key.f_GetStr(), Child.f_GetNodeKey().m_Key.f_GetStr()) != 0;
			if (pPrevious && pPrevious->f_GetNodeKey().f_Compare(Child.f_GetNodeKey()) >= 0)
				std::abort();
			// A key holding "/" is not reachable as one segment.
			if (bFirstOfKey && !std::strchr(Child.f_GetNodeKey().m_Key.f_GetStr(), '/') && _Node.f_GetKey(Child.f_GetNodeKey().m_Key) != &Child)
				std::abort();
			fg_Check(Child, _Depth + 1);
			pPrevious = &Child;
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	NStream::CBinaryStreamMemory Stream;
	Stream.f_FeedBytes(_pData, mint(_Size));
	CRegistry Registry;
	// Read twice: the second read builds its nodes in the blocks of the first's.
	for (int Read = 0; Read < 2; ++Read)
	{
		Stream.f_SetPosition(0);
		try
		{
			Registry.f_ParseStream(Stream);
		}
		catch (NException::CException const &Exception)
		{
			if (Exception.f_GetMessageText()[0] != '(')
				std::abort();
		}
		fg_Check(Registry, 0);
	}
	return 0;
}
