#include "vyr/registry/registry.h"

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
		constexpr CClassTable gc_Class;

		inline bool fg_IsBlank(char _c) noexcept { return gc_Class.m_Class[uint8_t(_c)] & EClass_Blank; }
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
				while (!(gc_Class.m_Class[uint8_t(*_p)] & EClass_RunEnd))
					++_p;
				if (*_p != '/' || fg_IsCommentStart(_p))
					return _p;
				++_p;
			}
		}

		char const *fg_SkipQuoted(char const *_p) noexcept
		{
			while (!(gc_Class.m_Class[uint8_t(*_p)] & EClass_QuotedEnd))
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

		// Values up to this long share the node's block.
		constexpr mint gc_MaxValueInNode = 1024;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::~TCRegistry()
	{
		if (m_pParent && CChildTree::fs_IsInTree(*this))
			m_pParent->m_Children.f_Remove(*this);
		fp_DeleteChildren();
	}

	// One walk per child tree, children before parents and without rebalancing. A child without children of
	// its own goes at once, while the walk has it in the cache; the others wait, chained through their parent
	// pointers (which they no longer need once their parent's tree has let them go), so there is no recursion
	// from level to level.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_DeleteChildren() noexcept
	{
		TCRegistry *pWaiting = nullptr;
		auto fDetachChildren = [&pWaiting](TCRegistry &_Node)
		{
			// The walk has read the child's links before it visits it, and never comes back to it.
			CChildTree::fs_ClearRoot(_Node.m_Children,
				[&pWaiting](TCRegistry &_Child)
				{
					if (_Child.m_Children.f_IsEmpty())
					{
						_Child.m_pParent = nullptr;
						fsp_DeleteNode(&_Child);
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
			fsp_DeleteNode(pNode);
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
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr const &_Key) -> TCRegistry *
	{
		return fp_CreateChild(t_CStr(_Key), fsp_KeyPrefix(_Key.f_GetStr(), size_t(_Key.f_GetLength())));
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_NewChild(t_CStr &&_Key, uint64_t _KeyPrefix, uint32_t _Sequence, char const *_pValue,
		mint _nValue, NStr::EStrEncoding _Encoding) -> TCRegistry *
	{
		TCRegistry *pChild;
		if (_nValue <= 0 || _nValue > gc_MaxValueInNode)
		{
			t_CValue Value = _nValue > 0 ? fg_StrOfUnits(_pValue, _nValue, _Encoding) : t_CValue();
			size_t Size = sizeof(TCRegistry);
			pChild = new (NMem::CAllocator_Heap::fs_Alloc(Size)) TCRegistry();
			pChild->m_Value = std::move(Value);
		}
		else
		{
			// The value's block, its terminator and room up to the node's alignment, then the node.
			uint64_t const Capacity = (uint64_t(_nValue) + alignof(TCRegistry)) & ~uint64_t(alignof(TCRegistry) - 1);
			size_t const Offset = sizeof(NStr::CStrBlock) + size_t(Capacity);
			size_t Size = Offset + sizeof(TCRegistry);
			auto *pMemory = static_cast<char *>(NMem::CAllocator_Heap::fs_Alloc(Size));
			// Two references: the node's value and the node itself.
			auto *pBlock = new (pMemory) NStr::CStrBlock{{2}, Capacity, {(uint64_t(_Encoding) << NStr::CStrBlock::mc_TagShift) | uint64_t(_nValue)}};
			std::memcpy(pBlock->f_GetUnits(), _pValue, size_t(_nValue));
			static_cast<char *>(pBlock->f_GetUnits())[_nValue] = 0;
			pChild = new (pMemory + Offset) TCRegistry();
			pChild->m_BlockOffset = uint32_t(Offset);
			pChild->m_Value = t_CValue::fs_AdoptBlock(pBlock);
		}
		pChild->m_Key.m_Key = std::move(_Key);
		pChild->m_Key.m_Sequence = _Sequence;
		pChild->m_KeyPrefix = _KeyPrefix;
		pChild->m_pParent = this;
		return pChild;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fsp_DeleteNode(TCRegistry *_pNode) noexcept
	{
		uint32_t const Offset = _pNode->m_BlockOffset;
		if (!Offset)
		{
			_pNode->~TCRegistry();
			NMem::CAllocator_Heap::fs_Free(_pNode);
			return;
		}
		auto *pBlock = reinterpret_cast<NStr::CStrBlock *>(reinterpret_cast<char *>(_pNode) - Offset);
		// Held only by the node and its value: nobody else can take a reference, so it goes without a count.
		if (_pNode->m_Value.f_GetBlock() == pBlock && pBlock->m_RefCount.load(std::memory_order_acquire) == 2)
		{
			_pNode->m_Value.f_GetHandle() = nullptr;
			_pNode->~TCRegistry();
			NMem::CAllocator_Heap::fs_Free(pBlock);
			return;
		}
		_pNode->~TCRegistry();
		// The node's own reference; a copy of the value may hold the block longer.
		t_CValue Hold = t_CValue::fs_AdoptBlock(pBlock);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_CreateChild(t_CStr &&_Key, uint64_t _KeyPrefix, char const *_pValue, mint _nValue,
		NStr::EStrEncoding _Encoding) -> TCRegistry *
	{
		TCRegistry *pChild = fp_NewChild(std::move(_Key), _KeyPrefix, m_NextChildNumber, _pValue, _nValue, _Encoding);
		if (!m_Children.f_Insert(*pChild)) [[unlikely]]
		{
			// Only after 2^32 children: the numbers wrapped onto a child with the same text.
			pChild->m_pParent = nullptr;
			fsp_DeleteNode(pChild);
			VYR_THROW(NException::CException, "Registry node has too many children");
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
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_FindKeyOrParent(t_CStr &_Path, t_CStr *_pMissing, TCRegistry **_ppParent)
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
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_FindKey(t_CStr &_Path, t_CStr *_pMissing) -> TCRegistry *
	{
		return fp_FindKeyOrParent(_Path, _pMissing, nullptr);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) -> TCRegistry *
	{
		return fp_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	auto TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetKey(t_CStr _Path) const -> TCRegistry const *
	{
		return const_cast<TCRegistry *>(this)->fp_FindKey(_Path);
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	t_CValue const &TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_GetValue(t_CStr _Path, t_CValue const &_Default) const
	{
		TCRegistry const *pFound = f_GetKey(std::move(_Path));
		return pFound ? pFound->m_Value : _Default;
	}

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::f_ParseStream(NStream::CBinaryStream &_Stream)
	{
		fp_DeleteChildren();
		t_CStr Text = NStr::fg_ReadTextStream<t_CStr>(_Stream);
		fp_DeleteChildren();
		fp_Parse(Text);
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
		TCRegistry *m_pInlineKeyNodes[size_t(1) << mc_InlineKeyBits] = {};
		TCRegistry **m_ppKeyNodes = m_pInlineKeyNodes;
		uint32_t m_KeyShift = 64 - mc_InlineKeyBits;
		NStr::EStrEncoding m_Encoding;

		CParseContext(mint _TextLength, NStr::EStrEncoding _Encoding)
			: m_Encoding(_Encoding)
		{
			uint32_t const Bits = std::clamp<uint32_t>(uint32_t(std::bit_width(uint64_t(_TextLength) >> 7)), mc_InlineKeyBits, mc_MaxKeyBits);
			if (Bits == mc_InlineKeyBits)
				return;
			size_t Size = sizeof(TCRegistry *) << Bits;
			m_ppKeyNodes = static_cast<TCRegistry **>(NMem::CAllocator_Heap::fs_Alloc(Size));
			std::memset(m_ppKeyNodes, 0, Size);
			m_KeyShift = 64 - Bits;
		}
		~CParseContext()
		{
			if (m_ppKeyNodes != m_pInlineKeyNodes)
				NMem::CAllocator_Heap::fs_Free(m_ppKeyNodes);
		}
		CParseContext(CParseContext const &) = delete;
		CParseContext &operator=(CParseContext const &) = delete;

		// The node last made with this text in this parse, or null; the slot is where the next one goes.
		TCRegistry *f_Seen(char const *_pText, mint _Length, uint64_t _Prefix, TCRegistry **&_ppSlot) const noexcept
		{
			uint64_t Hash = _Prefix;
			if (_Length > 7)
			{
				uint64_t Tail;
				std::memcpy(&Tail, _pText + _Length - 8, 8);
				Hash ^= Tail * 0xFF51AFD7ED558CCD;
			}
			_ppSlot = &m_ppKeyNodes[(Hash * 0x9E3779B97F4A7C15) >> m_KeyShift];
			if (TCRegistry *pSeen = *_ppSlot; pSeen && pSeen->m_KeyPrefix == _Prefix)
			{
				t_CStr const &Seen = pSeen->m_Key.m_Key;
				// Equal prefixes of texts up to 7 long are equal texts.
				if (_Length <= 7 || (Seen.f_GetLength() == _Length && std::memcmp(Seen.f_GetStr(), _pText, size_t(_Length)) == 0))
					return pSeen;
			}
			return nullptr;
		}
	};

	// The children one block makes wait outside its tree until the block ends, or an error leaves it, and
	// then go in at once, sorted and balanced: no walk from the root per child. Children of one key text
	// made one after another form a group, chained through their left link word (unused until then); the
	// groups are chained through their first child's right word. A group grows only while the parse's key
	// table holds its last child, so two groups of one text never interleave: the groups sorted by their
	// first child and joined give the children's order. Only a block whose node had no children waits.
	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	struct TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::CPendingChildren
	{
		TCRegistry &m_Node;
		TCRegistry *m_pGroups = nullptr;
		size_t m_nPending = 0;
		bool m_bWaits;

		explicit CPendingChildren(TCRegistry &_Node) noexcept
			: m_Node(_Node)
			, m_bWaits(_Node.m_Children.f_IsEmpty())
		{
		}
		~CPendingChildren() { f_Flush(); }
		CPendingChildren(CPendingChildren const &) = delete;
		CPendingChildren &operator=(CPendingChildren const &) = delete;

		// _pSeen: the node the key table holds for this text, if any.
		TCRegistry *f_Create(t_CStr &&_Key, uint64_t _Prefix, TCRegistry *_pSeen, char const *_pValue, mint _nValue, NStr::EStrEncoding _Encoding)
		{
			// Once the numbers wrap, sequence order is no longer the order of making: from there on each
			// child goes in as it is made.
			if (m_bWaits && m_Node.m_NextChildNumber == UINT32_MAX)
			{
				f_Flush();
				m_bWaits = false;
			}
			if (!m_bWaits)
				return m_Node.fp_CreateChild(std::move(_Key), _Prefix, _pValue, _nValue, _Encoding);
			TCRegistry *pChild = m_Node.fp_NewChild(std::move(_Key), _Prefix, m_Node.m_NextChildNumber, _pValue, _nValue, _Encoding);
			++m_Node.m_NextChildNumber;
			pChild->m_Link.m_Left = 0;
			if (_pSeen && _pSeen->m_pParent == &m_Node)
				_pSeen->m_Link.m_Left = reinterpret_cast<uintptr_t>(pChild);
			else
			{
				pChild->m_Link.m_Right = reinterpret_cast<uintptr_t>(m_pGroups);
				m_pGroups = pChild;
			}
			++m_nPending;
			return pChild;
		}

		void f_Flush() noexcept
		{
			if (!m_nPending)
				return;
			// Merge sort of the group chain, in bins of 1, 2, 4, ... groups.
			TCRegistry *pBins[64] = {};
			size_t nBins = 0;
			for (TCRegistry *pGroup = m_pGroups; pGroup;)
			{
				TCRegistry *pCarry = pGroup;
				pGroup = fs_Next(pGroup->m_Link.m_Right);
				pCarry->m_Link.m_Right = 0;
				size_t iBin = 0;
				for (; pBins[iBin]; ++iBin)
				{
					pCarry = fs_Merge(pBins[iBin], pCarry);
					pBins[iBin] = nullptr;
				}
				pBins[iBin] = pCarry;
				nBins = std::max(nBins, iBin + 1);
			}
			TCRegistry *pSorted = nullptr;
			for (size_t iBin = 0; iBin < nBins; ++iBin)
				pSorted = fs_Merge(pBins[iBin], pSorted);

			// The tree writes a child's words after it was handed out: read them as it is.
			TCRegistry *pNext = pSorted;
			TCRegistry *pNextGroup = fs_Next(pSorted->m_Link.m_Right);
			m_Node.m_Children.f_BuildSorted(m_nPending,
				[&]() -> TCRegistry &
				{
					TCRegistry &Child = *pNext;
					pNext = fs_Next(Child.m_Link.m_Left);
					if (!pNext && (pNext = pNextGroup))
						pNextGroup = fs_Next(pNext->m_Link.m_Right);
					return Child;
				});
			m_nPending = 0;
			m_pGroups = nullptr;
		}

	private:
		static TCRegistry *fs_Next(uintptr_t _Word) noexcept { return reinterpret_cast<TCRegistry *>(_Word); }

		// Two sorted group chains into one.
		static TCRegistry *fs_Merge(TCRegistry *_pLeft, TCRegistry *_pRight) noexcept
		{
			uintptr_t First = 0;
			uintptr_t *pLink = &First;
			while (_pLeft && _pRight)
			{
				TCRegistry *&pTaken = CChildKeyTraits::fs_Compare(CChildKeyTraits::fs_GetKey(*_pLeft), CChildKeyTraits::fs_GetKey(*_pRight)) < 0 ? _pLeft : _pRight;
				*pLink = reinterpret_cast<uintptr_t>(pTaken);
				pLink = &pTaken->m_Link.m_Right;
				pTaken = fs_Next(*pLink);
			}
			*pLink = reinterpret_cast<uintptr_t>(_pLeft ? _pLeft : _pRight);
			return fs_Next(First);
		}
	};

	template <typename t_CStr, typename t_CValue, typename t_CKey, int t_Options>
	void TCRegistry<t_CStr, t_CValue, t_CKey, t_Options>::fp_Parse(t_CStr const &_Text)
	{
		CParseContext Context(_Text.f_GetLength(), _Text.f_GetEncoding());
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
		CPendingChildren Children(*this);
		// The value, when it stands in place in the text, goes into the child's block.
		auto fCreatePending = [&](char const *_pValue, mint _nValue) -> TCRegistry *
		{
			bKeyPending = false;
			char const *pKey = pPendingText ? pPendingText : PendingKey.f_GetStr();
			mint nKey = pPendingText ? nPending : PendingKey.f_GetLength();
			uint64_t Prefix = fsp_KeyPrefix(pKey, size_t(nKey));
			TCRegistry **ppSlot;
			TCRegistry *pSeen = _Context.f_Seen(pKey, nKey, Prefix, ppSlot);
			t_CStr Key = pSeen ? pSeen->m_Key.m_Key : pPendingText ? fg_StrOfUnits(pPendingText, nPending, _Context.m_Encoding) : std::move(PendingKey);
			TCRegistry *pChild = Children.f_Create(std::move(Key), Prefix, pSeen, _pValue, _nValue, _Context.m_Encoding);
			*ppSlot = pChild;
			return pChild;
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
					case '"': Escaped = '"'; break;
					case '\\': Escaped = '\\'; break;
					case 'n': Escaped = '\n'; break;
					case 'r': Escaped = '\r'; break;
					case 't': Escaped = '\t'; break;
					default: fg_RaiseFormatError(DVyrFunctionName, pText, Position, "Invalid escape character");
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
}
