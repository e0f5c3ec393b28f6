#pragma once
// A client that speaks raw frames to the test server over loopback, with every wait bounded, so that a
// test can behave as no SDK would: never read, pipeline, trickle, abandon.

#include "sdk/protocol/frame.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NVyr::NServerTest
{
	using CBody = std::vector<uint8_t>;

	class CRawClient
	{
	public:
		enum class ERead
		{
			mc_Frame,
			mc_Closed,
			mc_TimedOut
		};

		// Connects to 127.0.0.1:_Port (blocking); f_IsConnected tells.
		explicit CRawClient(uint32_t _Port);
		~CRawClient();
		CRawClient(CRawClient const &) = delete;
		CRawClient &operator=(CRawClient const &) = delete;

		[[nodiscard]] bool f_IsConnected() const noexcept { return m_Fd >= 0; }
		[[nodiscard]] int f_GetFd() const noexcept { return m_Fd; }
		// Sends all of it; false when the connection broke.
		bool f_Send(void const *_pData, size_t _Size);
		bool f_Send(NSdk::NProtocol::CBytes const &_Bytes) { return f_Send(_Bytes.f_GetArray(), _Bytes.f_GetLen()); }
		// The next frame within _TimeoutMs. The length is not checked against the frame limit, so that a
		// test sees what the server sent.
		ERead f_Read(NSdk::NProtocol::CFrameHeader &_oHeader, CBody &_oBody, int _TimeoutMs);
		// True when the server closes the connection within _TimeoutMs (frames before that are skipped).
		bool f_WaitClosed(int _TimeoutMs);

		// Sends a login and returns the answer's result, or -1 (closed or no answer within _TimeoutMs).
		int32_t f_Login(std::u16string const &_Database, std::u16string const &_User, std::u16string const &_Password,
			int _TimeoutMs = 30000);
		// One call: _fBody writes the request's fields; returns the reply's body (result first), empty when
		// the connection closed or no reply came within _TimeoutMs.
		CBody f_Call(NSdk::NProtocol::EMessage _Message, std::function<void(NSdk::NProtocol::CFrameWriter &)> const &_fBody,
			int _TimeoutMs = 30000);
		uint32_t f_NextRequest() noexcept { return ++m_LastRequest; }

	private:
		int m_Fd = -1;
		uint32_t m_LastRequest = 0;
		std::vector<uint8_t> m_In;
	};

	NSdk::NProtocol::CBytes fg_LoginFrame(std::u16string const &_Database, std::u16string const &_User, std::u16string const &_Password);
	void fg_WriteText(NSdk::NProtocol::CFrameWriter &_Writer, std::u16string const &_Text);

	// Reads a reply body field by field; a failed read leaves zero and marks it bad.
	class CBodyReader
	{
	public:
		explicit CBodyReader(CBody const &_Body)
			: m_Reader(_Body.data(), _Body.size())
		{
		}
		uint32_t f_U32();
		std::u16string f_Text();
		[[nodiscard]] bool f_Finished() const noexcept { return m_Reader.f_Finished(); }

	private:
		NSdk::NProtocol::CFrameReader m_Reader;
	};
}
