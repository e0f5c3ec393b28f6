#include "vyr/registry/registry.h"

#include "vyr/container/vector.h"
#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/mstr.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace NVyr::NRegistry
{
	using NStr::CStr;

	namespace
	{
		// Byte classes of the text format.
		enum : uint8_t
		{
			EClass_Blank = 1,
			// Ends an unquoted run: blanks, the terminating zero, braces, a possible comment start, a
			// quote and a continuation.
			EClass_RunEnd = 2,
			// Ends a stretch of a quoted part taken as it stands: the closing quote, an escape, the end.
			EClass_QuotedEnd = 4,
		};

		struct CClassTable
		{
			uint8_t m_Class[256] = {};
			constexpr CClassTable()
			{
				for (uint8_t c : {uint8_t(0x08), uint8_t(0x09), uint8_t(0x0A), uint8_t(0x0D), uint8_t(0x20)})
					m_Class[c] = EClass_Blank | EClass_RunEnd;
				for (uint8_t c : {uint8_t(0), uint8_t('{'), uint8_t('}'), uint8_t('/'), uint8_t('"'), uint8_t('\\')})
					m_Class[c] = EClass_RunEnd;
				for (uint8_t c : {uint8_t(0), uint8_t('"'), uint8_t('\\')})
					m_Class[c] |= EClass_QuotedEnd;
			}
		};
		constexpr CClassTable mc_Class;

		inline bool fg_IsBlank(char _c) noexcept { return mc_Class.m_Class[uint8_t(_c)] & EClass_Blank; }
		inline bool fg_IsCommentStart(char const *_p) noexcept { return _p[0] == '/' && (_p[1] == '/' || _p[1] == '*'); }
		// Where an identifier stops outside quotes.
		inline bool fg_EndsIdentifier(char const *_p) noexcept
		{
			return *_p == 0 || fg_IsBlank(*_p) || *_p == '{' || *_p == '}' || fg_IsCommentStart(_p);
		}

		// The end of an unquoted run that starts at _p; a lone "/" belongs to the run.
		char const *fg_SkipRun(char const *_p) noexcept
		{
			for (;;)
			{
				while (!(mc_Class.m_Class[uint8_t(*_p)] & EClass_RunEnd))
					++_p;
				if (*_p != '/' || fg_IsCommentStart(_p))
					return _p;
				++_p;
			}
		}

		char const *fg_SkipQuoted(char const *_p) noexcept
		{
			while (!(mc_Class.m_Class[uint8_t(*_p)] & EClass_QuotedEnd))
				++_p;
			return _p;
		}

		mint fg_LineOf(char const *_pText, mint _Position) noexcept
		{
			mint Line = 1;
			char const *pEnd = _pText + _Position;
			for (char const *p = _pText; (p = static_cast<char const *>(std::memchr(p, '\n', size_t(pEnd - p)))); ++p)
				++Line;
			return Line;
		}

		// Format errors read "(line): what", the line (from 1) being where the offending construct begins.
		// The exception carries the raising function's name and line, as if it had thrown the error itself.
		[[noreturn]] void fg_RaiseFormatError(char const *_pFunction, char const *_pText, mint _Position, char const *_pWhat,
			char const *_pFile = __builtin_FILE(), uint32_t _Line = __builtin_LINE())
		{
			mint Line = fg_LineOf(_pText, _Position);
			NStr::TCFormat<NStr::CStrTraits_CStr> Format("({}): {}");
			throw NException::CException(_pFile, _Line, _pFunction, Format.f_AddArg(Line).f_AddArg(_pWhat).f_GetStr());
		}

		// Room for _nUnits units in a string being written at a position, growing by doubling so that an
		// identifier assembled from many pieces costs linear time.
		char *fg_Room(CStr &_Str, mint _nUnits)
		{
			CStr::CBlock *pBlock = _Str.f_GetBlock();
			mint Capacity = pBlock ? mint(pBlock->f_GetCapacity()) : 0;
			if (!pBlock || Capacity < _nUnits || !pBlock->f_IsOwnedAlone())
				_Str.f_Reserve(std::max(_nUnits, Capacity * 2));
			return _Str.f_GetWritable();
		}

		void fg_AppendUnits(CStr &_Str, mint &_Position, char const *_pUnits, mint _Count)
		{
			if (!_Count)
				return;
			char *pOut = fg_Room(_Str, _Position + _Count + 1);
			std::memcpy(pOut + _Position, _pUnits, size_t(_Count));
			_Position += _Count;
			pOut[_Position] = 0;
		}

		CStr fg_StrOfUnits(char const *_pUnits, mint _Count, NStr::EStrEncoding _Tag)
		{
			CStr Result;
			mint Length = 0;
			fg_AppendUnits(Result, Length, _pUnits, _Count);
			if (Length)
			{
				Result.f_SetEncoding(_Tag);
				Result.f_CommitLength(Length);
			}
			return Result;
		}

		// Values up to this long share the node's block: room for 16 units, with the terminator.
		constexpr mint mc_MaxValueInNode = 15;
		constexpr size_t mc_ValueInNodeCapacity = 16;
		constexpr size_t mc_ValueInNodeOffset = sizeof(NStr::CStrBlock) + mc_ValueInNodeCapacity;

		// An array of plain items in blocks of 8 KiB, which the heap serves from memory it keeps: one large
		// array would come fresh from the system, a page fault per 4 KiB, on every parse.
		template <typename t_CItem>
		class TCChunks
		{
		public:
			static constexpr size_t mc_nPerChunk = 8192 / sizeof(t_CItem);

			TCChunks() = default;
			TCChunks(TCChunks const &) = delete;
			TCChunks &operator=(TCChunks const &) = delete;
			~TCChunks()
			{
				for (size_t i = 0; i < m_nChunks; ++i)
					NMem::CAllocator_Heap::fs_Free(m_Chunks.f_GetArray()[i]);
			}

			[[nodiscard]] size_t f_GetRoom() const noexcept { return m_nChunks * mc_nPerChunk; }
			void f_AddChunk()
			{
				if (m_nChunks == m_Chunks.f_GetLen())
					m_Chunks.f_Grow(m_nChunks + 1);
				size_t Size = mc_nPerChunk * sizeof(t_CItem);
				m_Chunks.f_GetArray()[m_nChunks] = static_cast<t_CItem *>(NMem::CAllocator_Heap::fs_Alloc(Size));
				++m_nChunks;
			}
			[[nodiscard]] t_CItem &operator[](size_t _Index) noexcept { return m_Chunks.f_GetArray()[_Index / mc_nPerChunk][_Index % mc_nPerChunk]; }

		private:
			NContainer::TCVector<t_CItem *> m_Chunks;
			size_t m_nChunks = 0;
		};
	}

	// The blocks of the nodes a re-read removes, kept for the nodes it makes instead of going back to the
	// heap and coming from it again (a settings file read again mostly makes what it removed). A list per
	// block size. A list's addresses are kept in some of its blocks, the chunks (next chunk, count,
	// addresses), so that taking a block reads the chunk, which is in the cache, and not the block.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	struct TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::CSpareNodes
	{
		// List 0: nodes in a block of their own; list 1: nodes behind their value's block.
		static constexpr size_t mc_nLists = 2;
		struct CChunk
		{
			CChunk *m_pNext;
			size_t m_nBlocks;
			// The addresses follow, as many as the list's block size holds.
			void **f_Blocks() noexcept { return reinterpret_cast<void **>(this + 1); }
		};
		CChunk *m_pLists[mc_nLists] = {};

		CSpareNodes() noexcept = default;
		CSpareNodes(CSpareNodes const &) = delete;
		CSpareNodes &operator=(CSpareNodes const &) = delete;
		~CSpareNodes()
		{
			for (CChunk *pChunk : m_pLists)
			{
				while (pChunk)
				{
					for (size_t i = 0; i < pChunk->m_nBlocks; ++i)
						NMem::CAllocator_Heap::fs_Free(pChunk->f_Blocks()[i]);
					CChunk *pNext = pChunk->m_pNext;
					NMem::CAllocator_Heap::fs_Free(pChunk);
					pChunk = pNext;
				}
			}
		}

		static size_t fs_BlockSize(size_t _iList) noexcept { return _iList ? mc_ValueInNodeOffset + sizeof(TCRegistry) : sizeof(TCRegistry); }

		void f_Put(void *_pBlock, size_t _iList) noexcept
		{
			CChunk *pChunk = m_pLists[_iList];
			size_t const Room = (fs_BlockSize(_iList) - sizeof(CChunk)) / sizeof(void *);
			if (pChunk && pChunk->m_nBlocks < Room)
			{
				pChunk->f_Blocks()[pChunk->m_nBlocks++] = _pBlock;
				return;
			}
			auto *pNew = static_cast<CChunk *>(_pBlock);
			pNew->m_pNext = pChunk;
			pNew->m_nBlocks = 0;
			m_pLists[_iList] = pNew;
		}

		// A block of the list's size from the spares, or a new one.
		static void *fs_Take(CSpareNodes *_pSpare, size_t _iList)
		{
			if (_pSpare)
			{
				if (CChunk *pChunk = _pSpare->m_pLists[_iList])
				{
					if (size_t n = pChunk->m_nBlocks)
					{
						pChunk->m_nBlocks = --n;
						// The next one's miss overlaps the work on this one.
						__builtin_prefetch(n ? pChunk->f_Blocks()[n - 1] : pChunk, 1);
						return pChunk->f_Blocks()[n];
					}
					_pSpare->m_pLists[_iList] = pChunk->m_pNext;
					return pChunk;
				}
			}
			size_t Size = fs_BlockSize(_iList);
			return NMem::CAllocator_Heap::fs_Alloc(Size);
		}
	};

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::~TCRegistry()
	{
		if (m_pParent && CChildTree::fs_IsInTree(*this))
			m_pParent->m_Children.f_Remove(*this);
		fp_DeleteChildren();
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void *TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::operator new(size_t _Size)
	{
		return NMem::CAllocator_Heap::fs_Alloc(_Size);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::operator delete(TCRegistry *_pNode, std::destroying_delete_t) noexcept
	{
		fsp_DeleteNode(_pNode);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::operator delete(void *_pMemory) noexcept
	{
		NMem::CAllocator_Heap::fs_Free(_pMemory);
	}

	// One walk per child tree, children before parents and without rebalancing. A child without children of
	// its own goes at once, while the walk has it in the cache; the others wait, chained through their parent
	// pointers (which they no longer need once their parent's tree has let them go), so there is no recursion
	// from level to level.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_DeleteChildren(CSpareNodes *_pSpare) noexcept
	{
		TCRegistry *pWaiting = nullptr;
		auto fDetachChildren = [&pWaiting, _pSpare](TCRegistry &_Node) {
			// The walk has read the child's links before it visits it, and never comes back to it.
			CChildTree::fs_ClearRoot(_Node.m_Children,
				[&pWaiting, _pSpare](TCRegistry &_Child) {
					if (_Child.m_Children.f_IsEmpty())
					{
						_Child.m_pParent = nullptr;
						fsp_DeleteNode(&_Child, _pSpare);
						return;
					}
					_Child.m_pParent = pWaiting;
					pWaiting = &_Child;
				});
		};
		fDetachChildren(*this);
		while (TCRegistry *pNode = pWaiting)
		{
			pWaiting = pNode->m_pParent;
			fDetachChildren(*pNode);
			// Detached and childless: its destructor has nothing left to do but release its strings.
			pNode->m_pParent = nullptr;
			fsp_DeleteNode(pNode, _pSpare);
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_SetKey(t_CStr const &_Key) noexcept
	{
		bool bInTree = m_pParent && CChildTree::fs_IsInTree(*this);
		if (bInTree)
			m_pParent->m_Children.f_Remove(*this);
		m_Key.m_Key = _Key;
		m_KeyPrefix = fsp_KeyPrefix(_Key.f_GetStr(), size_t(_Key.f_GetLength()));
		// The sequence number is unique among the siblings, so the key is too.
		if (bInTree)
			m_pParent->m_Children.f_Insert(*this);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	uint64_t TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_KeyPrefix(char const *_pText, size_t _Length) noexcept
	{
		unsigned char Bytes[8] = {};
		std::memcpy(Bytes, _pText, std::min<size_t>(_Length, 7));
		uint64_t Prefix;
		std::memcpy(&Prefix, Bytes, 8);
		return (__builtin_bswap64(Prefix) & ~uint64_t(0xFF)) | std::min<size_t>(_Length, 0xFF);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_CreateChild(t_CStr const &_Key) -> TCRegistry *
	{
		return fp_CreateChild(t_CStr(_Key), fsp_KeyPrefix(_Key.f_GetStr(), size_t(_Key.f_GetLength())));
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_NewChild(t_CStr &&_Key, uint64_t _KeyPrefix, uint32_t _Sequence, char const *_pValue,
		mint _nValue, NStr::EStrEncoding _Encoding, CSpareNodes *_pSpare) -> TCRegistry *
	{
		TCRegistry *pChild;
		if (_nValue <= 0 || _nValue > mc_MaxValueInNode)
		{
			t_CValue Value = _nValue > 0 ? fg_StrOfUnits(_pValue, _nValue, _Encoding) : t_CValue();
			pChild = ::new (CSpareNodes::fs_Take(_pSpare, 0)) TCRegistry();
			pChild->m_Value = std::move(Value);
		}
		else
		{
			auto *pMemory = static_cast<char *>(CSpareNodes::fs_Take(_pSpare, 1));
			// Two references: the node's value and the node itself.
			auto *pBlock = new (pMemory)
				NStr::CStrBlock{{2}, mc_ValueInNodeCapacity, {(uint64_t(_Encoding) << NStr::CStrBlock::mc_TagShift) | uint64_t(_nValue)}};
			std::memcpy(pBlock->f_GetUnits(), _pValue, size_t(_nValue));
			static_cast<char *>(pBlock->f_GetUnits())[_nValue] = 0;
			pChild = ::new (pMemory + mc_ValueInNodeOffset) TCRegistry();
			pChild->m_Children.f_SetHeadBit(true);
			pChild->m_Value = t_CValue::fs_AdoptBlock(pBlock);
		}
		pChild->m_Key.m_Key = std::move(_Key);
		pChild->m_Key.m_Sequence = _Sequence;
		pChild->m_KeyPrefix = _KeyPrefix;
		pChild->m_pParent = this;
		return pChild;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_DeleteNode(TCRegistry *_pNode, CSpareNodes *_pSpare) noexcept
	{
		bool const bBehindValue = _pNode->m_Children.f_GetHeadBit();
		void *pBlock = reinterpret_cast<char *>(_pNode) - (bBehindValue ? mc_ValueInNodeOffset : 0);
		if (bBehindValue)
		{
			auto *pValueBlock = static_cast<NStr::CStrBlock *>(pBlock);
			// Held only by the node and its value: nobody else can take a reference, so no count is needed.
			if (_pNode->m_Value.f_GetBlock() != pValueBlock || pValueBlock->m_RefCount.load(std::memory_order_acquire) != 2)
			{
				_pNode->~TCRegistry();
				// The node's own reference; a copy of the value may hold the block longer.
				t_CValue Hold = t_CValue::fs_AdoptBlock(pValueBlock);
				return;
			}
			_pNode->m_Value.f_GetHandle() = nullptr;
		}
		_pNode->~TCRegistry();
		if (_pSpare)
			_pSpare->f_Put(pBlock, bBehindValue ? 1 : 0);
		else
			NMem::CAllocator_Heap::fs_Free(pBlock);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr &&_Key, uint64_t _KeyPrefix, char const *_pValue, mint _nValue,
		NStr::EStrEncoding _Encoding, CSpareNodes *_pSpare) -> TCRegistry *
	{
		TCRegistry *pChild = fp_NewChild(std::move(_Key), _KeyPrefix, m_NextChildNumber, _pValue, _nValue, _Encoding, _pSpare);
		if (!m_Children.f_Insert(*pChild)) [[unlikely]]
		{
			// Only after 2^32 children: the numbers wrapped onto a child with the same text.
			pChild->m_pParent = nullptr;
			fsp_DeleteNode(pChild);
			DVyrThrow(NException::CException, "Registry node has too many children");
		}
		++m_NextChildNumber;
		return pChild;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Walk(char const *_pPath, size_t _nPath, char const **_ppMissing, size_t *_pnMissing,
		TCRegistry const **_ppParent) const noexcept -> TCRegistry const *
	{
		TCRegistry const *pNode = this;
		for (;;)
		{
			auto *pSlash = static_cast<char const *>(std::memchr(_pPath, '/', _nPath));
			size_t nSegment = pSlash ? size_t(pSlash - _pPath) : _nPath;
			// The first child of that text: the smallest key not below (segment, 0).
			static constexpr uint32_t c_FirstSequence = 0;
			typename CChildKeyTraits::CKey const Segment{fsp_KeyPrefix(_pPath, nSegment), &c_FirstSequence, nullptr, _pPath, nSegment};
			TCRegistry const *pChild = pNode->m_Children.f_FindAtLeast(Segment);
			if (!pChild || CChildKeyTraits::fs_CompareText(CChildKeyTraits::fs_GetKey(*pChild), Segment) != 0)
			{
				*_ppMissing = _pPath;
				*_pnMissing = nSegment;
				*_ppParent = pNode;
				return nullptr;
			}
			if (!pSlash || pSlash + 1 == _pPath + _nPath)
				return pChild;
			_nPath -= nSegment + 1;
			_pPath = pSlash + 1;
			pNode = pChild;
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_FindKeyOrParent(t_CStr &_Path, t_CStr *_pMissing, TCRegistry **_ppParent)
		-> TCRegistry *
	{
		char const *pMissing = nullptr;
		size_t nMissing = 0;
		TCRegistry const *pParent = nullptr;
		TCRegistry const *pFound = fp_Walk(_Path.f_GetStr(), size_t(_Path.f_GetLength()), &pMissing, &nMissing, &pParent);
		if (!pFound)
		{
			if (_pMissing)
			{
				// The segment lies in the path's block: copy it out before the path is let go.
				t_CStr Missing;
				mint Position = 0;
				Missing.f_Append(Position, _Path.f_GetEncoding(), pMissing, mint(nMissing));
				Missing.f_CommitLength(Position);
				*_pMissing = std::move(Missing);
			}
			if (_ppParent)
				*_ppParent = const_cast<TCRegistry *>(pParent);
		}
		_Path.f_Clear();
		return const_cast<TCRegistry *>(pFound);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_FindKey(t_CStr &_Path, t_CStr *_pMissing) -> TCRegistry *
	{
		return f_FindKeyOrParent(_Path, _pMissing, nullptr);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) -> TCRegistry *
	{
		return f_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) const -> TCRegistry const *
	{
		return const_cast<TCRegistry *>(this)->f_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	t_CValue const &TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetValue(t_CStr _Path, t_CValue const &_Default) const
	{
		TCRegistry const *pFound = f_GetKey(std::move(_Path));
		return pFound ? pFound->m_Value : _Default;
	}

	namespace
	{
		// The last text a stream read gave on this thread, kept up to this size: the next read takes its block
		// instead of a new one, which for a large text would be fresh pages from the system on every read.
		constexpr mint mc_MaxKeptText = mint(16) << 20;
		thread_local NStr::CMStr t_KeptText;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_ParseStream(NStream::CBinaryStream &_Stream)
	{
		// The old children's blocks serve the new ones; what is left goes back to the heap at the end.
		CSpareNodes Spare;
		fp_DeleteChildren(&Spare);
		// Taken out while in use, so that a read within the read (a stream that parses) takes a block of its own.
		NStr::CMStr Read = std::move(t_KeptText);
		Read.f_ReadTextStream(_Stream, false);
		{
			t_CStr Text(Read.f_GetStr());
			fp_DeleteChildren(&Spare);
			fp_Parse(Text, &Spare);
		}
		if (Read.f_GetWidth() == NStr::CMStr::EWidth_8 && Read.f_GetLength() <= mc_MaxKeptText)
			t_KeptText = std::move(Read);
	}

	// What one parse shares across its blocks: the last node made for each of a few key texts, so that a key
	// text met again shares that node's block instead of taking a new one (settings repeat their keys). The
	// table grows with the text, about a slot per 128 bytes, so that a long text keeps finding the keys it
	// repeats.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	struct TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::CParseContext
	{
		static constexpr uint32_t mc_InlineKeyBits = 8;
		static constexpr uint32_t mc_MaxKeyBits = 14;
		// What the table keeps of the last node made with a key text: enough that a repeated key never
		// touches that node, which is long out of the cache in a large block.
		struct CKeySlot
		{
			uint64_t m_Prefix = 0;
			t_CStr m_Key;
			TCRegistry *m_pParent = nullptr; // null: the slot is unused
			size_t m_iGroup = 0; // its group while its block's children wait
		};
		CKeySlot m_InlineSlots[size_t(1) << mc_InlineKeyBits];
		CKeySlot *m_pSlots = m_InlineSlots;
		uint32_t m_KeyShift = 64 - mc_InlineKeyBits;
		NStr::EStrEncoding m_Encoding;
		CSpareNodes *m_pSpare;
		FParsed m_fParsed = nullptr;
		void *m_pParsedContext = nullptr;

		// The children that wait for their block's end (CPendingChildren), in the order they were made, and
		// the groups of one key text they form: stacks shared by the blocks of the parse, as a block's own
		// lie above those of the blocks around it.
		struct CWaiting
		{
			TCRegistry *m_pNode;
			size_t m_iGroup;
		};
		struct CGroup
		{
			uint64_t m_Prefix;
			TCRegistry *m_pFirst;
			uint32_t m_FirstSequence;
			uint32_t m_nChildren;
			size_t m_iGroup; // its place in the stack, which sorting changes
		};
		NContainer::TCVector<CGroup> m_Groups;
		TCChunks<CWaiting> m_Waiting;
		size_t m_nWaiting = 0;
		size_t m_nGroups = 0;
		// Room for the ending block's sorting, so that it never allocates: where each group's children begin
		// among the sorted ones, and the children sorted.
		NContainer::TCVector<size_t> m_GroupStarts;
		TCChunks<TCRegistry *> m_Sorted;

		// Room for one more waiting child and one more group. The sorting room keeps nothing between blocks.
		void f_Reserve()
		{
			if (m_nWaiting == m_Waiting.f_GetRoom())
			{
				m_Waiting.f_AddChunk();
				m_Sorted.f_AddChunk();
			}
			if (m_nGroups == m_Groups.f_GetLen())
			{
				m_Groups.f_Grow(m_nGroups + 1);
				m_GroupStarts.f_Clear();
				m_GroupStarts.f_Grow(m_Groups.f_GetLen());
			}
		}

		CParseContext(mint _TextLength, NStr::EStrEncoding _Encoding, CSpareNodes *_pSpare)
			: m_Encoding(_Encoding)
			, m_pSpare(_pSpare)
		{
			uint32_t const Bits = std::clamp<uint32_t>(uint32_t(std::bit_width(uint64_t(_TextLength) >> 7)), mc_InlineKeyBits, mc_MaxKeyBits);
			if (Bits == mc_InlineKeyBits)
				return;
			size_t Size = sizeof(CKeySlot) << Bits;
			m_pSlots = static_cast<CKeySlot *>(NMem::CAllocator_Heap::fs_Alloc(Size));
			for (size_t i = 0; i < (size_t(1) << Bits); ++i)
				new (&m_pSlots[i]) CKeySlot();
			m_KeyShift = 64 - Bits;
		}
		~CParseContext()
		{
			if (m_pSlots == m_InlineSlots)
				return;
			for (size_t i = 0; i < (size_t(1) << (64 - m_KeyShift)); ++i)
				m_pSlots[i].~CKeySlot();
			NMem::CAllocator_Heap::fs_Free(m_pSlots);
		}
		CParseContext(CParseContext const &) = delete;
		CParseContext &operator=(CParseContext const &) = delete;

		// The slot of this text; true when it holds the text, made into a node earlier in this parse.
		bool f_FindKey(char const *_pText, mint _Length, uint64_t _Prefix, CKeySlot *&_pSlot) const noexcept
		{
			uint64_t Hash = _Prefix;
			if (_Length > 7)
			{
				uint64_t Tail;
				std::memcpy(&Tail, _pText + _Length - 8, 8);
				Hash ^= Tail * 0xFF51AFD7ED558CCD;
			}
			CKeySlot &Slot = m_pSlots[(Hash * 0x9E3779B97F4A7C15) >> m_KeyShift];
			_pSlot = &Slot;
			if (!Slot.m_pParent || Slot.m_Prefix != _Prefix)
				return false;
			// Equal prefixes of texts up to 7 long are equal texts.
			return _Length <= 7 || (Slot.m_Key.f_GetLength() == _Length && std::memcmp(Slot.m_Key.f_GetStr(), _pText, size_t(_Length)) == 0);
		}
	};

	// The children one block makes wait outside its tree until the block ends, or an error leaves it, and
	// then go in at once, sorted and balanced: no walk from the root per child. Children of one key text
	// made one after another form a group, found through the parse's key table. A group grows only while the
	// key table holds its last child, so two groups of one text never interleave: the groups sorted by their first child,
	// each in the order its children were made, give the children's order. Only a block whose node had no
	// children waits.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	struct TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::CPendingChildren
	{
		TCRegistry &m_Node;
		CParseContext &m_Context;
		size_t const m_iFirstWaiting;
		size_t const m_iFirstGroup;
		bool m_bWaits;

		CPendingChildren(TCRegistry &_Node, CParseContext &_Context) noexcept
			: m_Node(_Node)
			, m_Context(_Context)
			, m_iFirstWaiting(_Context.m_nWaiting)
			, m_iFirstGroup(_Context.m_nGroups)
			, m_bWaits(_Node.m_Children.f_IsEmpty())
		{
		}
		~CPendingChildren() { f_Flush(); }
		CPendingChildren(CPendingChildren const &) = delete;
		CPendingChildren &operator=(CPendingChildren const &) = delete;

		// _Slot: the key table's slot of this text; _bSeen: it holds the text.
		TCRegistry *f_Create(t_CStr &&_Key, uint64_t _Prefix, typename CParseContext::CKeySlot &_Slot, bool _bSeen, char const *_pValue, mint _nValue)
		{
			CParseContext &Context = m_Context;
			// Once the numbers wrap, sequence order is no longer the order of making: from there on each
			// child goes in as it is made.
			if (m_bWaits && m_Node.m_NextChildNumber == UINT32_MAX)
			{
				f_Flush();
				m_bWaits = false;
			}
			TCRegistry *pChild;
			size_t iGroup = 0;
			if (!m_bWaits)
				pChild = m_Node.fp_CreateChild(std::move(_Key), _Prefix, _pValue, _nValue, Context.m_Encoding, Context.m_pSpare);
			else
			{
				// Room first: a child once made is always recorded.
				Context.f_Reserve();
				uint32_t const Sequence = m_Node.m_NextChildNumber;
				pChild = m_Node.fp_NewChild(std::move(_Key), _Prefix, Sequence, _pValue, _nValue, Context.m_Encoding, Context.m_pSpare);
				++m_Node.m_NextChildNumber;
				if (_bSeen && _Slot.m_pParent == &m_Node)
				{
					iGroup = _Slot.m_iGroup;
					++Context.m_Groups.f_GetArray()[iGroup].m_nChildren;
				}
				else
				{
					iGroup = Context.m_nGroups++;
					Context.m_Groups.f_GetArray()[iGroup] = {_Prefix, pChild, Sequence, 1, iGroup};
				}
				Context.m_Waiting[Context.m_nWaiting++] = {pChild, iGroup};
			}
			if (!_bSeen)
			{
				_Slot.m_Prefix = _Prefix;
				_Slot.m_Key = pChild->m_Key.m_Key;
			}
			_Slot.m_pParent = &m_Node;
			_Slot.m_iGroup = iGroup;
			return pChild;
		}

		void f_Flush() noexcept
		{
			CParseContext &Context = m_Context;
			size_t const nChildren = Context.m_nWaiting - m_iFirstWaiting;
			if (!nChildren)
				return;
			typename CParseContext::CGroup *pGroups = Context.m_Groups.f_GetArray();
			std::sort(pGroups + m_iFirstGroup, pGroups + Context.m_nGroups,
				[](auto const &_Left, auto const &_Right) {
					return CChildKeyTraits::fs_Compare({_Left.m_Prefix, &_Left.m_FirstSequence, &_Left.m_pFirst->m_Key.m_Key, nullptr, 0},
							   {_Right.m_Prefix, &_Right.m_FirstSequence, &_Right.m_pFirst->m_Key.m_Key, nullptr, 0})
						< 0;
				});
			size_t *pStarts = Context.m_GroupStarts.f_GetArray();
			size_t Start = 0;
			for (size_t i = m_iFirstGroup; i < Context.m_nGroups; ++i)
			{
				pStarts[pGroups[i].m_iGroup] = Start;
				Start += pGroups[i].m_nChildren;
			}
			// Each group's children in the order they were made, which is their sequence order.
			for (size_t i = m_iFirstWaiting; i < Context.m_nWaiting; ++i)
			{
				auto const &Waiting = Context.m_Waiting[i];
				Context.m_Sorted[pStarts[Waiting.m_iGroup]++] = Waiting.m_pNode;
			}
			size_t iNext = 0;
			m_Node.m_Children.f_BuildSorted(nChildren,
				[&]() -> TCRegistry & {
					// The tree writes each child's words: its miss overlaps those of the children before it.
					if (iNext + 8 < nChildren)
						__builtin_prefetch(Context.m_Sorted[iNext + 8], 1);
					return *Context.m_Sorted[iNext++];
				});
			Context.m_nWaiting = m_iFirstWaiting;
			Context.m_nGroups = m_iFirstGroup;
		}
	};

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_Parse(t_CStr const &_Text)
	{
		fp_Parse(_Text, nullptr);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_Parse(t_CStr const &_Text, FParsed _fParsed, void *_pContext)
	{
		fp_Parse(_Text, nullptr, _fParsed, _pContext);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Parse(t_CStr const &_Text, CSpareNodes *_pSpare, FParsed _fParsed, void *_pParsedContext)
	{
		CParseContext Context(_Text.f_GetLength(), _Text.f_GetEncoding(), _pSpare);
		Context.m_fParsed = _fParsed;
		Context.m_pParsedContext = _pParsedContext;
		mint End = fpr_Parse(_Text, 0, 0, Context);
		if (_Text.f_GetStr()[End] == '}')
			fg_RaiseFormatError(DVyrFunctionName, _Text.f_GetStr(), End, "No matching '{' found");
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	mint TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fpr_Parse(t_CStr const &_Text, mint _Position, uint32_t _Depth, CParseContext &_Context)
	{
		char const *pText = _Text.f_GetStr();
		// The pending key: in place in the text (most keys), or assembled from quoted parts and continuations.
		char const *pPendingText = nullptr;
		mint nPending = 0;
		t_CStr PendingKey;
		bool bKeyPending = false;
		mint PendingPosition = 0;
		TCRegistry *pLastCreated = nullptr;
		TCRegistry *pLastWithBlock = nullptr;
		CPendingChildren Children(*this, _Context);
		// The value, when it stands in place in the text, goes into the child's block.
		auto fCreatePending = [&](char const *_pValue, mint _nValue) -> TCRegistry * {
			bKeyPending = false;
			char const *pKey = pPendingText ? pPendingText : PendingKey.f_GetStr();
			mint nKey = pPendingText ? nPending : PendingKey.f_GetLength();
			uint64_t Prefix = fsp_KeyPrefix(pKey, size_t(nKey));
			typename CParseContext::CKeySlot *pSlot;
			bool const bSeen = _Context.f_FindKey(pKey, nKey, Prefix, pSlot);
			t_CStr Key = bSeen ? pSlot->m_Key : pPendingText ? fg_StrOfUnits(pPendingText, nPending, _Context.m_Encoding)
															 : std::move(PendingKey);
			return Children.f_Create(std::move(Key), Prefix, *pSlot, bSeen, _pValue, _nValue);
		};
		for (;;)
		{
			char c = pText[_Position];
			if (fg_IsBlank(c))
			{
				++_Position;
				continue;
			}
			if (c == '/' && pText[_Position + 1] == '/')
			{
				auto *pLineEnd = std::strchr(pText + _Position + 2, '\n');
				_Position = pLineEnd ? pLineEnd + 1 - pText : _Position + 2 + mint(std::strlen(pText + _Position + 2));
				continue;
			}
			if (c == '/' && pText[_Position + 1] == '*')
			{
				auto *pCommentEnd = std::strstr(pText + _Position + 2, "*/");
				if (!pCommentEnd)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "No end found for block comment");
				_Position = pCommentEnd + 2 - pText;
				continue;
			}
			if (c == '{')
			{
				TCRegistry *pBlockNode;
				if (bKeyPending)
				{
					pBlockNode = fCreatePending(nullptr, 0);
					pLastCreated = pBlockNode;
					if (_Context.m_fParsed)
						_Context.m_fParsed(_Context.m_pParsedContext, *pBlockNode, PendingPosition, -1);
				}
				else if (!pLastCreated)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "Children without key not supported");
				else if (pLastCreated == pLastWithBlock)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "You cannot specify two child sections for one key");
				else
					pBlockNode = pLastCreated;
				if (_Depth >= mc_MaxNesting)
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "Child sections nested deeper than 256 levels");
				pLastWithBlock = pBlockNode;
				mint BlockEnd = pBlockNode->fpr_Parse(_Text, _Position + 1, _Depth + 1, _Context);
				if (pText[BlockEnd] != '}')
					fg_RaiseFormatError(DVyrFunctionName, pText, _Position, "No matching '}' found");
				_Position = BlockEnd + 1;
				continue;
			}
			if (c == '}' || c == 0)
			{
				if (bKeyPending)
					fg_RaiseFormatError(DVyrFunctionName, pText, PendingPosition, "Mismatching key/value pairs within scope");
				return _Position;
			}

			// An identifier. A plain run, or one quoted part without escapes, is the text as it stands;
			// anything else is assembled.
			mint const Start = _Position;
			char const *pIdentifier = pText + Start;
			char const *pEnd;
			if (c == '"')
			{
				++pIdentifier;
				pEnd = fg_SkipQuoted(pIdentifier);
				_Position = pEnd + 1 - pText;
				if (*pEnd != '"' || !fg_EndsIdentifier(pEnd + 1))
					pIdentifier = nullptr;
			}
			else if (c == '\\')
				pIdentifier = pEnd = nullptr; // a continuation first
			else
			{
				pEnd = fg_SkipRun(pIdentifier + 1);
				_Position = pEnd - pText;
				if (*pEnd == '"' || *pEnd == '\\')
					pIdentifier = nullptr;
			}
			t_CStr Identifier;
			if (!pIdentifier)
			{
				_Position = Start;
				Identifier = fsp_ParseIdentifierStr(_Text, _Position);
			}
			if (bKeyPending)
			{
				TCRegistry *pChild = fCreatePending(pIdentifier, pIdentifier ? pEnd - pIdentifier : 0);
				if (!pIdentifier)
					pChild->m_Value = std::move(Identifier);
				pLastCreated = pChild;
				if (_Context.m_fParsed)
					_Context.m_fParsed(_Context.m_pParsedContext, *pChild, PendingPosition, Start);
			}
			else
			{
				pPendingText = pIdentifier;
				nPending = pEnd - pIdentifier;
				PendingKey = std::move(Identifier);
				PendingPosition = Start;
				bKeyPending = true;
			}
		}
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	t_CStr TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_ParseIdentifierStr(t_CStr const &_Text, mint &_Position)
	{
		char const *pText = _Text.f_GetStr();
		t_CStr Result;
		mint Length = 0;
		mint Position = _Position;
		while (!fg_EndsIdentifier(pText + Position))
		{
			char c = pText[Position];
			if (c == '\\')
			{
				mint Backslash = Position;
				++Position;
				while (fg_IsBlank(pText[Position]))
					++Position;
				if (fg_EndsIdentifier(pText + Position))
					fg_RaiseFormatError(DVyrFunctionName, pText, Backslash, "\\ needs to be followed with a continuation of the text");
			}
			else if (c == '"')
			{
				mint Quote = Position;
				mint RunStart = ++Position;
				for (;;)
				{
					Position = fg_SkipQuoted(pText + Position) - pText;
					c = pText[Position];
					if (c == 0)
						fg_RaiseFormatError(DVyrFunctionName, pText, Quote, "No matching end for escaped text (\")");
					fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
					if (c == '"')
					{
						++Position;
						break;
					}
					char Escaped;
					switch (pText[Position + 1])
					{
					case '"':
						Escaped = '"';
						break;
					case '\\':
						Escaped = '\\';
						break;
					case 'n':
						Escaped = '\n';
						break;
					case 'r':
						Escaped = '\r';
						break;
					case 't':
						Escaped = '\t';
						break;
					default:
						fg_RaiseFormatError(DVyrFunctionName, pText, Position, "Invalid escape character");
					}
					fg_AppendUnits(Result, Length, &Escaped, 1);
					Position += 2;
					RunStart = Position;
				}
			}
			else
			{
				// The run's first unit is none of the terminators, a lone "/" included.
				mint RunStart = Position;
				Position = fg_SkipRun(pText + Position + 1) - pText;
				fg_AppendUnits(Result, Length, pText + RunStart, Position - RunStart);
			}
		}
		_Position = Position;
		if (Length)
		{
			Result.f_SetEncoding(_Text.f_GetEncoding());
			Result.f_CommitLength(Length);
		}
		return Result;
	}

	template class TCRegistry<NStr::CStr, NStr::CStr, TCRegistryKeyStrMulti<NStr::CStr>, 0>;
	static_assert(sizeof(CRegistry) == 64 && mc_ValueInNodeOffset % alignof(CRegistry) == 0);
}
