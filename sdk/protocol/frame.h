#pragma once
// The wire protocol between the SDK and its server: length-prefixed frames over TCP, little-endian.
//
// Frame: u32 length (bytes after this field, 8 .. mc_MaxFrameLength), u16 message, u16 zero, u32 request
// (the client's number for a call, echoed by its reply; 0 for login, ping and pong), then the body.
// Body fields: u32, u64, and texts as u32 unit count (at most mc_MaxTextUnits) followed by that many UTF-16
// units, none of them zero. A reader must take the whole body and nothing more: a frame whose fields do not
// fill it exactly is bad, and a bad frame ends its connection.

#include "vyr/container/vector.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NSdk::NProtocol
{
	inline constexpr uint32_t mc_HeaderLength = 12;
	inline constexpr uint32_t mc_MaxFrameLength = 1u << 20;
	inline constexpr uint32_t mc_MaxTextUnits = 4096;
	// The newest SDK version the server knows; a client announcing a newer one is refused with 44.
	inline constexpr uint32_t mc_ServerSdkVersion = 0x7502;

	enum class EMessage : uint16_t
	{
		mc_Login = 1, // u32 version, text database, text user, text password
		mc_LoginReply = 2, // i32 result, u32 resource
		mc_Ping = 3,
		mc_Pong = 4,
		mc_Reply = 5, // i32 result, then the call's answer when the result is 0

		mc_ResourceEnum = 16, // -> id list
		mc_ResourceGet, // u32 resource -> text name, text email, u32 rights, u32 type, u32 group
		mc_ResourceCreate, // text name, text email, u32 rights, u32 type, u32 group, text password -> u32 id
		mc_ResourceImpersonate, // u32 resource
		mc_ProjectCreate, // text name -> u32 id
		mc_ProjectEnum, // -> id list
		mc_ProjectGet, // u32 project -> text name
		mc_MemberAdd, // u32 project, u32 resource, u32 flags
		mc_MemberEnum, // u32 project -> id list
		mc_TaskCreate, // u32 project, u32 count -> u32 count, count x (u32 task, i32 result, u32 reference)
		mc_TaskEnum, // u32 project -> id list
		mc_TaskRefGetTask, // u32 reference -> u32 task
		mc_TaskSetFullyCreated, // u32 task
		mc_FileEnum, // text folder -> u32 count, count x (text name, u64 size, u32 flags)
		// A new call goes above this line: the values are the wire protocol, and the frame reader takes every
		// value below this one.
		mc_End
	};
	// An id list: u32 count, count x u32. Lists and task batches hold at most this many entries.
	inline constexpr uint32_t mc_MaxListCount = (mc_MaxFrameLength - 16) / 4;
	inline constexpr uint32_t mc_MaxTaskBatch = 1024;

	struct CFrameHeader
	{
		uint32_t m_Length = 0;
		EMessage m_Message = EMessage::mc_Ping;
		uint32_t m_Request = 0;
	};

	enum class EFrameScan
	{
		mc_Frame,
		mc_NeedMore,
		mc_Bad
	};

	// Looks at the start of received bytes: a whole frame (its header filled in, its total size
	// mc_LengthFieldSize + m_Length), not yet enough bytes, or a header no frame can have.
	[[nodiscard]] EFrameScan fg_ScanFrame(uint8_t const *_pData, size_t _Size, CFrameHeader &_oHeader) noexcept;
	inline constexpr uint32_t mc_LengthFieldSize = 4;

	using CBytes = NContainer::TCVector<uint8_t>;

	// Appends one frame to a byte buffer; the length is written when the writer finishes.
	// The units of a zero-terminated text (null: none), counted up to one past mc_MaxTextUnits: enough to know
	// that it is too long.
	[[nodiscard]] size_t fg_TextUnits(char16_t const *_pText) noexcept;

	class CFrameWriter
	{
	public:
		// _BodySize, when known, makes the whole frame in one allocation (a login on an idle thread whose heap
		// cache is empty would refill a list at each step of the growth).
		CFrameWriter(CBytes &_Buffer, EMessage _Message, uint32_t _Request, size_t _BodySize = 0);
		~CFrameWriter();
		CFrameWriter(CFrameWriter const &) = delete;
		CFrameWriter &operator=(CFrameWriter const &) = delete;

		CFrameWriter &f_U32(uint32_t _Value);
		CFrameWriter &f_U64(uint64_t _Value);
		// A zero-terminated text; null writes an empty one. A text longer than mc_MaxTextUnits is not
		// written and spoils the frame: a cut text could name another user or match another password.
		CFrameWriter &f_Text(char16_t const *_pText);
		CFrameWriter &f_Text(char16_t const *_pUnits, size_t _Count);
		// False when a text was too long, or the body differs from the size given: the frame must not be sent.
		[[nodiscard]] bool f_IsWhole() const noexcept { return !m_bTextTooLong && !m_bOverrun && m_End == m_Buffer.f_GetLen(); }
		// Writes the frame's length now; the destructor does it otherwise.
		void f_Finish() noexcept;

	private:
		void fp_Append(void const *_pData, size_t _Size);
		CBytes &m_Buffer;
		size_t m_Start;
		size_t m_End; // where the next field goes: the buffer's end, or inside the room made for the body
		bool m_bTextTooLong = false;
		bool m_bOverrun = false;
	};

	// A received text: the units as they lie in the frame (not aligned, not terminated).
	struct CTextView
	{
		uint8_t const *m_pUnits = nullptr;
		uint32_t m_Count = 0;
		// Copies the units into _pDestination, which holds m_Count + 1 units, and terminates them.
		void f_CopyTo(char16_t *_pDestination) const noexcept;
	};

	// Reads a frame's body field by field; the first failed read marks the reader bad and every later
	// read fails too, so a caller checks once at the end with f_Finished.
	class CFrameReader
	{
	public:
		CFrameReader(uint8_t const *_pBody, size_t _Size) noexcept
			: m_pData(_pBody)
			, m_Left(_Size)
		{
		}

		bool f_U32(uint32_t &_oValue) noexcept;
		bool f_I32(int32_t &_oValue) noexcept;
		bool f_U64(uint64_t &_oValue) noexcept;
		bool f_Text(CTextView &_oText) noexcept;
		// A list count that also fits the bytes left at _EntrySize bytes or more per entry.
		bool f_Count(uint32_t &_oCount, size_t _EntrySize, uint32_t _Max) noexcept;
		// True when every read succeeded and the body is used up.
		[[nodiscard]] bool f_Finished() const noexcept { return !m_bBad && m_Left == 0; }
		[[nodiscard]] bool f_IsBad() const noexcept { return m_bBad; }

	private:
		bool fp_Take(void *_pOut, size_t _Size) noexcept;
		uint8_t const *m_pData;
		size_t m_Left;
		bool m_bBad = false;
	};
}
