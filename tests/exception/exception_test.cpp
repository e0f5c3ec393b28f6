/*
 * Exercises exception records: their fixed memory layout, where message and stack trace are
 * stored, what copies share or own, the texts taken at the throw site, and which handlers catch
 * each class. A record can hold its parts in two sets, one on the default heap (message at offset
 * 168, trace at 184) and one on the non-tracked heap (176 and 192), so many checks ask which of
 * these pointers are null. The raising helpers have known names that traces and function texts are
 * matched against. Later tests raise while memory is being refused.
 */
#include "vyr/exception/exception.h"
#include "vyr/exception/type_name.h"
#include "vyr/str/fixed_str.h"

#include "vyr/mem/allocator.h"
#include "vyr/startup/exit_hooks.h"
#include "vyr/str/str.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace NVyr;
using NException::CExceptionBackTrace;
using NException::CExceptionBase;

namespace NVyr::NException
{
	// Builds a record the way the fixed-capacity string constructor does: no default-heap parts, then its entry.
	struct CExceptionBaseTestAccess
	{
		static void fs_InitMessageAndBackTrace(CExceptionBase &_Record, char const *_pText, uint32_t _Encoding)
		{
			// The plain constructor has already taken a trace, at offset 184 as RecordLayout
			// shows. It is cleared first, so that the record is left with the one stored at 192.
			_Record.fp_ClearBackTrace();
			_Record.fp_InitMessageAndBackTrace(_pText, _Encoding);
		}
	};
}

namespace NVyrExceptionTest
{
	// Reads the record the way the crash reporter does: by offset.
	template <typename t_CValue>
	t_CValue fg_Read(CExceptionBase const &_Record, size_t _Offset)
	{
		t_CValue Value;
		// Copying bytes reads the value without an access through a type that the record does not
		// declare at that place.
		std::memcpy(&Value, reinterpret_cast<unsigned char const *>(&_Record) + _Offset, sizeof(Value));
		return Value;
	}

	void *fg_Pointer(CExceptionBase const &_Record, size_t _Offset) { return fg_Read<void *>(_Record, _Offset); }

	std::string fg_FrameName(uint64_t _Address)
	{
		Dl_info Info{};
		// The byte before the return address belongs to the call. Without the step back, a
		// function that ends in a throwing call could be reported as its neighbour.
		if (!dladdr(reinterpret_cast<void *>(_Address - 1), &Info) || !Info.dli_sname)
			return {};
		int Status = 0;
		// The demangler returns a malloc'd buffer, or null for a name it cannot read. The mangled
		// name is used then, and free accepts the null.
		char *pDemangled = abi::__cxa_demangle(Info.dli_sname, nullptr, nullptr, &Status);
		std::string Name = pDemangled ? pDemangled : Info.dli_sname;
		std::free(pDemangled);
		return Name;
	}

	[[gnu::noinline]] void fg_RaiseMemory(char const *_pMessage) { DVyrThrow(NException::CExceptionMemory, _pMessage); }

	[[gnu::noinline]] NException::CExceptionMemory fg_CatchMemory(char const *_pMessage)
	{
		try
		{
			fg_RaiseMemory(_pMessage);
		}
		catch (NException::CExceptionMemory const &Exception)
		{
			// Returned by value, because the thrown record ends with the handler. The copy keeps
			// the trace of the original throw, which the back trace tests read.
			return Exception;
		}
		throw 0;
	}

	// Each level adds one to the address count read at the innermost throw, so the result is depth
	// plus recorded addresses: 200 levels with a full trace give 200 + 128 = 328.
	[[gnu::noinline]] size_t fg_RaiseDeep(size_t _Depth)
	{
		if (_Depth)
		{
			size_t Count = fg_RaiseDeep(_Depth - 1);
			asm volatile("" ::
							 : "memory"); // keeps the call out of tail position
			return Count + 1;
		}
		try
		{
			DVyrThrow(NException::CException, "deep");
		}
		catch (CExceptionBase const &Exception)
		{
			return Exception.f_GetBackTrace()->m_nAddresses;
		}
	}

	// Being a member of a class template, the raising function has a name that includes the
	// template argument. It also gives the catch tests a throw site for whichever class they name.
	template <typename t_CClass>
	struct TCRaiser
	{
		[[gnu::noinline]] static void fs_Raise() { DVyrThrow(t_CClass, "raised"); }
	};
}

using namespace NVyrExceptionTest;

TEST(Exception, RecordLayout)
{
	NException::CExceptionMemory Record("CExceptionMemory", "file.cpp", 42, "NVyr::fg_Function", "short message");
	EXPECT_EQ(fg_Read<uint32_t>(Record, 0), 0xE538CB10u);
	EXPECT_EQ(fg_Pointer(Record, 8), Record.f_GetClassName());
	EXPECT_EQ(fg_Pointer(Record, 16), Record.f_GetFile());
	EXPECT_EQ(fg_Pointer(Record, 24), Record.f_GetFunction());
	EXPECT_STREQ(Record.f_GetClassName(), "CExceptionMemory");
	EXPECT_STREQ(Record.f_GetFile(), "file.cpp");
	EXPECT_STREQ(Record.f_GetFunction(), "NVyr::fg_Function");
	EXPECT_EQ(fg_Read<uint32_t>(Record, 32), 42u);
	// The inline text takes the 128 bytes from offset 36 to 163, terminator included, and the
	// encoding follows at 164.
	EXPECT_STREQ(reinterpret_cast<char const *>(&Record) + 36, "short message");
	EXPECT_EQ(fg_Read<uint32_t>(Record, 164), 1u);
	EXPECT_EQ(fg_Pointer(Record, 168), nullptr);
	EXPECT_EQ(fg_Pointer(Record, 176), nullptr);
	// A message given as a char pointer puts the trace in the default-heap slot, so 192 stays
	// null.
	EXPECT_EQ(fg_Pointer(Record, 184), Record.f_GetBackTrace());
	EXPECT_NE(fg_Pointer(Record, 184), nullptr);
	EXPECT_EQ(fg_Pointer(Record, 192), nullptr);
}

TEST(Exception, MessagePlacement)
{
	struct CCase
	{
		size_t m_Length;
		bool m_bInline;
	};
	// 127 characters and a terminator just fill the 128 inline bytes, so 128 characters is the
	// first length that needs a string of its own.
	for (CCase Case : {CCase{0, true}, CCase{1, true}, CCase{127, true}, CCase{128, false}, CCase{5000, false}})
	{
		SCOPED_TRACE(Case.m_Length);
		std::string Message(Case.m_Length, 'm');
		// back() must not be called on the empty case. The different last character makes a lost
		// or shifted end show.
		if (!Message.empty())
			Message.back() = 'z';
		NException::CException Record("file.cpp", 1, "f", Message.c_str());
		char const *pInline = reinterpret_cast<char const *>(&Record) + 36;
		EXPECT_EQ(Record.f_GetMessageText(), Message);
		EXPECT_EQ(Record.f_GetMessage().f_GetStr(), Message);
		EXPECT_EQ(Record.f_GetMessageNonTracked().f_GetStr(), Message);
		EXPECT_EQ(Record.f_GetMessage().f_GetEncoding(), NStr::EStrEncoding_CodePoint);
		EXPECT_EQ(fg_Pointer(Record, 168) != nullptr, !Case.m_bInline);
		EXPECT_EQ(fg_Pointer(Record, 176), nullptr);
		// The message lives in one place only: when it is stored apart, the inline buffer reads as
		// an empty string.
		EXPECT_EQ(pInline, Case.m_bInline ? Message : std::string());

		NException::CException Copy(Record);
		EXPECT_EQ(Copy.f_GetMessageText(), Message);
		if (!Case.m_bInline)
		{
			// A long message is reached through a string object that belongs to one record, so the
			// copy must have another.
			EXPECT_NE(fg_Pointer(Copy, 168), fg_Pointer(Record, 168));
		}
	}
}

namespace
{
	int64_t fg_References(NStr::CStr const &_Str) { return _Str.f_GetBlock()->m_RefCount.load(); }
	int64_t fg_References(NStr::CStrNonTracked const &_Str) { return _Str.f_GetBlock()->m_RefCount.load(); }
}

TEST(Exception, StringMessagesShareTheirBlock)
{
	NStr::CStr Message("a message held in a string");
	{
		NFile::CExceptionFile Record(__FILE__, __LINE__, "f", Message);
		// One reference is the test's and one the record's. A string message is shared even when
		// short: these 26 characters would have fitted inline.
		EXPECT_EQ(fg_References(Message), 2);
		EXPECT_NE(fg_Pointer(Record, 168), nullptr);
		// The record points at a string object of its own, not at the caller's, which could be
		// gone before the record is.
		EXPECT_NE(fg_Pointer(Record, 168), &Message);
		EXPECT_EQ(fg_Pointer(Record, 176), nullptr);
		EXPECT_NE(fg_Pointer(Record, 184), nullptr);
		EXPECT_EQ(fg_Pointer(Record, 192), nullptr);
		EXPECT_EQ(reinterpret_cast<char const *>(&Record)[36], 0);
		EXPECT_STREQ(Record.f_GetMessageText(), "a message held in a string");

		NStr::CStr Shared = Record.f_GetMessage();
		EXPECT_EQ(Shared.f_GetBlock(), Message.f_GetBlock());
		// The other string type uses another heap, so the text is copied to a new block and
		// Message gains no reference.
		NStr::CStrNonTracked Copied = Record.f_GetMessageNonTracked();
		EXPECT_NE(static_cast<void const *>(Copied.f_GetBlock()), Message.f_GetBlock());
		EXPECT_TRUE(Copied == "a message held in a string");

		NFile::CExceptionFile Copy(Record);
		// Message, Record, Shared and Copy hold one reference each, which makes 4. Copied has its
		// own block and does not count.
		EXPECT_EQ(fg_References(Message), 4);
		EXPECT_NE(fg_Pointer(Copy, 168), fg_Pointer(Record, 168));
		EXPECT_NE(fg_Pointer(Copy, 184), fg_Pointer(Record, 184));
	}
	// Back to 1: each record and string in the scope above has given up its reference, with none
	// lost or released twice.
	EXPECT_EQ(fg_References(Message), 1);

	NStr::CStrNonTracked MessageNonTracked("a message on the non-tracked heap");
	{
		NFile::CExceptionFile Record(__FILE__, __LINE__, "f", MessageNonTracked);
		// A non-tracked string selects the other pair of slots: 176 and 192 are set, 168 and 184
		// stay null.
		EXPECT_EQ(fg_References(MessageNonTracked), 2);
		EXPECT_EQ(fg_Pointer(Record, 168), nullptr);
		EXPECT_NE(fg_Pointer(Record, 176), nullptr);
		EXPECT_EQ(fg_Pointer(Record, 184), nullptr);
		EXPECT_NE(fg_Pointer(Record, 192), nullptr);
		EXPECT_TRUE(Record.f_GetMessage() == "a message on the non-tracked heap");
		EXPECT_EQ(Record.f_GetMessageNonTracked().f_GetBlock(), MessageNonTracked.f_GetBlock());

		NFile::CExceptionFile Copy(Record);
		// Message, Record and Copy make 3. The strings returned in the checks before were
		// temporaries and have already released theirs.
		EXPECT_EQ(fg_References(MessageNonTracked), 3);
		EXPECT_EQ(fg_Pointer(Copy, 184), nullptr);
		EXPECT_NE(fg_Pointer(Copy, 192), nullptr);
		EXPECT_NE(fg_Pointer(Copy, 192), fg_Pointer(Record, 192));
	}
	EXPECT_EQ(fg_References(MessageNonTracked), 1);
}

TEST(Exception, NullTextsReadAsDefaults)
{
	// Null is accepted for each text, so that a reader of the record gets a usable string in its
	// place.
	CExceptionBase Record(nullptr, nullptr, 7, nullptr, nullptr);
	EXPECT_STREQ(Record.f_GetClassName(), "CExceptionBase");
	EXPECT_STREQ(Record.f_GetFile(), "Unknown");
	EXPECT_STREQ(Record.f_GetFunction(), "Unknown");
	EXPECT_STREQ(Record.f_GetMessageText(), "");
	EXPECT_EQ(Record.f_GetLine(), 7u);
}

TEST(Exception, ThrowSiteTexts)
{
	try
	{
		fg_RaiseMemory("from a function");
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionMemory");
		// Only the qualified name is kept, without return type or parameter list.
		EXPECT_STREQ(Exception.f_GetFunction(), "NVyrExceptionTest::fg_RaiseMemory");
		EXPECT_STREQ(Exception.f_GetFile(), __FILE__);
		EXPECT_STREQ(Exception.f_GetMessageText(), "from a function");
		EXPECT_GT(Exception.f_GetLine(), 0u);
	}
	try
	{
		TCRaiser<NContainer::CExceptionListBoundCheck>::fs_Raise();
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetFunction(), "NVyrExceptionTest::TCRaiser<NVyr::NContainer::CExceptionListBoundCheck>::fs_Raise");
	}
}

TEST(Exception, BackTraceStartsAtTheConstructor)
{
	NException::CExceptionMemory Exception = fg_CatchMemory("traced");
	CExceptionBackTrace const *pTrace = Exception.f_GetBackTrace();
	ASSERT_NE(pTrace, nullptr);
	ASSERT_GE(pTrace->m_nAddresses, 3u);
	ASSERT_LE(pTrace->m_nAddresses, 128u);
	// rfind with position 0 can match only at the start, so this is a prefix test that accepts any
	// overload of the constructor. Frames of the capture code itself must not come before it.
	EXPECT_EQ(fg_FrameName(pTrace->m_Addresses[0]).rfind("NVyr::NException::CExceptionBase::CExceptionBase(", 0), 0u)
		<< fg_FrameName(pTrace->m_Addresses[0]);

	// The derived classes' constructors may stand between, unless they were inlined.
	std::vector<std::string> Callers;
	// Index 0 was checked above. Up to five callers are searched, which leaves room for derived
	// constructors ahead of the two helpers.
	for (size_t i = 1; i < std::min<size_t>(pTrace->m_nAddresses, 6); ++i)
		Callers.push_back(fg_FrameName(pTrace->m_Addresses[i]));
	EXPECT_NE(std::find(Callers.begin(), Callers.end(), "NVyrExceptionTest::fg_RaiseMemory(char const*)"), Callers.end());
	EXPECT_NE(std::find(Callers.begin(), Callers.end(), "NVyrExceptionTest::fg_CatchMemory(char const*)"), Callers.end());
}

TEST(Exception, BackTraceKeepsTheInnermost128Frames)
{
	EXPECT_EQ(fg_RaiseDeep(200), 200u + 128u);
	// An ordinary call depth stays under 128, which shows that the count above is a cap and not a
	// fixed size.
	size_t Shallow = fg_RaiseDeep(0);
	EXPECT_GT(Shallow, 0u);
	EXPECT_LT(Shallow, 128u);
}

// Each thread unwinds its own stack; records share nothing.
TEST(Exception, RaisedOnManyThreadsAtOnce)
{
	std::atomic<size_t> nTraced = 0;
	std::vector<std::thread> Threads;
	for (size_t iThread = 0; iThread < 8; ++iThread)
	{
		Threads.emplace_back(
			[&] {
				std::string Long(200, 't');
				for (size_t i = 0; i < 200; ++i)
				{
					// Odd rounds use 200 characters, more than the inline 127, so the threads
					// allocate message strings as well as traces at the same time.
					NException::CExceptionMemory Exception = fg_CatchMemory(i % 2 ? Long.c_str() : "short");
					if (Exception.f_GetBackTrace() && Exception.f_GetBackTrace()->m_nAddresses >= 3)
						++nTraced;
				}
			});
	}
	for (auto &Thread : Threads)
		Thread.join();
	// 8 threads with 200 rounds each must give 1600 usable traces; a single missing or short one
	// fails the test.
	EXPECT_EQ(nTraced.load(), 8u * 200u);
}

TEST(Exception, CopiesOwnTheirParts)
{
	std::string Long(300, 'l');
	NException::CExceptionMemory Original(__FILE__, __LINE__, "f", Long.c_str());
	// Created with new so that it can be destroyed before the original, whose long message is read
	// once more at the end. Parts shared without counting would be gone by then.
	auto *pCopy = new NException::CExceptionMemory(Original);
	EXPECT_EQ(fg_Read<uint32_t>(*pCopy, 0), 0xE538CB10u);
	EXPECT_STREQ(pCopy->f_GetClassName(), "CExceptionMemory");
	EXPECT_EQ(pCopy->f_GetLine(), Original.f_GetLine());
	// Addresses are compared here: a copy takes over the pointer to the function text, while the
	// trace is duplicated byte for byte.
	EXPECT_EQ(pCopy->f_GetFunction(), Original.f_GetFunction());
	EXPECT_NE(pCopy->f_GetBackTrace(), Original.f_GetBackTrace());
	EXPECT_EQ(std::memcmp(pCopy->f_GetBackTrace(), Original.f_GetBackTrace(), sizeof(CExceptionBackTrace)), 0);
	delete pCopy;
	EXPECT_EQ(Original.f_GetMessageText(), Long);
}

TEST(Exception, NonTrackedInitKeepsOffTheDefaultHeap)
{
	for (size_t Length : {size_t(127), size_t(128), size_t(1000)})
	{
		SCOPED_TRACE(Length);
		std::string Message(Length, 'n');
		CExceptionBase Record("CExceptionMemory", "file.cpp", 3, "f", nullptr);
		// Encoding 2 is what f_GetMessage reports as EStrEncoding_Utf further down.
		NException::CExceptionBaseTestAccess::fs_InitMessageAndBackTrace(Record, Message.c_str(), 2);
		EXPECT_NE(fg_Pointer(Record, 192), nullptr);
		EXPECT_EQ(fg_Pointer(Record, 168), nullptr);
		EXPECT_EQ(fg_Pointer(Record, 176) != nullptr, Length > 127);
		EXPECT_EQ(Record.f_GetMessageText(), Message);
		if (Length <= 127)
		{
			// Offset 164 is compared with the given value only for inline text. For longer
			// messages the encoding is checked through the returned string.
			EXPECT_EQ(fg_Read<uint32_t>(Record, 164), 2u);
		}
		EXPECT_EQ(Record.f_GetMessage().f_GetEncoding(), NStr::EStrEncoding_Utf);
		EXPECT_EQ(Record.f_GetMessageNonTracked().f_GetStr(), Message);

		// Copying must not move the message to the default heap: 168 stays null, and the new trace
		// goes to 192 again.
		CExceptionBase Copy(Record);
		EXPECT_EQ(fg_Pointer(Copy, 168), nullptr);
		EXPECT_EQ(fg_Pointer(Copy, 176) != nullptr, Length > 127);
		EXPECT_NE(fg_Pointer(Copy, 192), nullptr);
		EXPECT_NE(fg_Pointer(Copy, 192), fg_Pointer(Record, 192));
		EXPECT_EQ(fg_Read<uint32_t>(Copy, 164), fg_Read<uint32_t>(Record, 164));
		EXPECT_EQ(Copy.f_GetMessageText(), Message);
	}
}

namespace
{
	// Tells whether a handler for t_CCaught takes a thrown t_CThrown. The catch-all turns a
	// mismatch into false instead of letting the exception leave the function.
	template <typename t_CThrown, typename t_CCaught>
	bool fg_IsCaughtAs()
	{
		try
		{
			TCRaiser<t_CThrown>::fs_Raise();
		}
		catch (t_CCaught const &)
		{
			return true;
		}
		catch (...)
		{
			return false;
		}
		return false;
	}

	// _bIsList tells whether a CExceptionList handler must take the class as well, which holds for
	// CExceptionList itself and for CExceptionListBoundCheck.
	template <typename t_CThrown>
	void fg_CheckClass(char const *_pClassName, bool _bIsList)
	{
		SCOPED_TRACE(_pClassName);
		try
		{
			TCRaiser<t_CThrown>::fs_Raise();
		}
		catch (CExceptionBase const &Exception)
		{
			// The handler names only the base, yet the record still gives the name of the class
			// that was thrown.
			EXPECT_STREQ(Exception.f_GetClassName(), _pClassName);
		}
		// The extra parentheses keep the comma between the template arguments from splitting the
		// macro's argument.
		EXPECT_TRUE((fg_IsCaughtAs<t_CThrown, CExceptionBase>()));
		EXPECT_TRUE((fg_IsCaughtAs<t_CThrown, NException::CException>()));
		EXPECT_EQ((fg_IsCaughtAs<t_CThrown, NContainer::CExceptionList>()), _bIsList);
		EXPECT_TRUE((fg_IsCaughtAs<t_CThrown, t_CThrown>()));
	}
}

TEST(Exception, CaughtByItsBaseClasses)
{
	fg_CheckClass<NException::CException>("CException", false);
	fg_CheckClass<NException::CExceptionMemory>("CExceptionMemory", false);
	fg_CheckClass<NException::CExceptionBadFunctionCall>("CExceptionBadFunctionCall", false);
	fg_CheckClass<NException::CExceptionSystemImplementation>("CExceptionSystemImplementation", false);
	fg_CheckClass<NFile::CExceptionFile>("CExceptionFile", false);
	fg_CheckClass<NConcurrency::CExceptionActorDeleted>("CExceptionActorDeleted", false);
	fg_CheckClass<NContainer::CExceptionList>("CExceptionList", true);
	fg_CheckClass<NContainer::CExceptionListBoundCheck>("CExceptionListBoundCheck", true);
	// A common base is not enough: a handler for one class must not take another that merely
	// derives from CException too.
	EXPECT_FALSE((fg_IsCaughtAs<NException::CExceptionMemory, NException::CExceptionBadFunctionCall>()));
}

TEST(Exception, ThrownInsideTheLibrary)
{
	try
	{
		size_t Size = SIZE_MAX;
		// This call has to throw. The lines after it run only if the request was served, and they
		// return the block before failing the test.
		void *pBlock = NMem::CAllocator_Heap::fs_Alloc(Size);
		NMem::CAllocator_Heap::fs_Free(pBlock);
		FAIL() << "the heap served SIZE_MAX bytes";
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionMemory");
		EXPECT_STREQ(Exception.f_GetMessageText(), "Memory of size requested is bigger than heap supports");
		EXPECT_EQ(fg_Read<uint32_t>(Exception, 0), 0xE538CB10u);
		ASSERT_NE(Exception.f_GetBackTrace(), nullptr);
		EXPECT_GT(Exception.f_GetBackTrace()->m_nAddresses, 2u);
	}
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVyrTestSanitized
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(DVyrTestSanitized)
// The form the heaps' failure paths raise with: a message rendered into a fixed string never reaches the
// default heap, whatever its length.
TEST(Exception, FixedStringMessagesKeepOffTheDefaultHeap)
{
	// 5 and 127 characters stay inline. 200 still fit the fixed string but not the inline buffer,
	// so they go to a non-tracked string at offset 176.
	for (size_t Length : {size_t(5), size_t(127), size_t(200)})
	{
		SCOPED_TRACE(Length);
		std::string Text(Length, 'f');
		NStr::CStrFixed256 Message;
		Message = Text.c_str();
		try
		{
			DVyrThrow(NException::CExceptionMemory, Message);
		}
		catch (NException::CExceptionMemory const &Record)
		{
			EXPECT_STREQ(Record.f_GetClassName(), "CExceptionMemory");
			EXPECT_EQ(fg_Pointer(Record, 168), nullptr);
			EXPECT_EQ(fg_Pointer(Record, 184), nullptr);
			EXPECT_NE(fg_Pointer(Record, 192), nullptr);
			EXPECT_EQ(fg_Pointer(Record, 176) != nullptr, Length > 127);
			EXPECT_EQ(Record.f_GetMessageText(), Text);
		}
	}
	NStr::CStrFixed256 Message;
	Message = "no class";
	CExceptionBase Unnamed(nullptr, "file.cpp", 1, "f", Message);
	// With a fixed-string message a null class name reads as the type name of CException, not as
	// the CExceptionBase of NullTextsReadAsDefaults.
	EXPECT_STREQ(Unnamed.f_GetClassName(), fg_GetTypeName<NException::CException>());
}

namespace
{
	// Fills the heap, then raises with a message that needs memory of its own; exits with 3 when the memory
	// exception arrived in its place.
	[[noreturn]] void fg_RaiseWithTheHeapExhausted()
	{
		std::string Message(200, 'x');
		std::vector<void *> Blocks;
		// Reserved before the limit is set, like the message: room for 1048576 pointers, so that
		// recording a block needs no memory once there is none.
		Blocks.reserve(1 << 20);
		rlimit Old{};
		getrlimit(RLIMIT_AS, &Old);
		// 64 << 20 is 64 MiB of address space. Only the soft limit is lowered, so the old value
		// can be put back later. Existing mappings stay valid even above the limit; new ones are
		// refused.
		rlimit Limit{64u << 20, Old.rlim_max};
		setrlimit(RLIMIT_AS, &Limit);
		// Large blocks take most of the space first, then each smaller size fills gaps that the
		// one before could not use.
		for (size_t Size : {size_t(1) << 20, size_t(4096), size_t(256), size_t(16)})
		{
			for (;;)
			{
				try
				{
					size_t Granted = Size;
					void *pBlock = NMem::CAllocator_Heap::fs_Alloc(Granted);
					if (Blocks.size() == Blocks.capacity())
						break;
					Blocks.push_back(pBlock);
				}
				catch (NException::CExceptionMemory const &)
				{
					// A refusal ends only the inner loop, and the next smaller size is tried.
					break;
				}
			}
		}
		int ExitCode = 1;
		try
		{
			// 200 characters do not fit inline, so this record needs heap memory for its message.
			// Failing to get it raises the memory exception before a CException can be thrown.
			DVyrThrow(NException::CException, Message.c_str());
		}
		catch (NException::CExceptionMemory const &)
		{
			// This handler must come first: CExceptionMemory derives from CException, so the
			// handler below would take it too and the result would be 2.
			ExitCode = 3;
		}
		catch (NException::CException const &)
		{
			ExitCode = 2;
		}
		// A death-test child ends by design: no crash report, and the exit path gets its memory back.
		for (void *pBlock : Blocks)
			NMem::CAllocator_Heap::fs_Free(pBlock);
		setrlimit(RLIMIT_AS, &Old);
		// Has to come before std::_Exit, which ends the process without running destructors or
		// atexit handlers.
		NRuntime::fg_AllowExitProcess();
		std::_Exit(ExitCode);
	}
}

// With the heap exhausted the memory exception's own record cannot get memory either: it must still arrive.
TEST(ExceptionDeathTest, RaisedWhenTheHeapIsExhausted)
{
	// In this style the child runs the test binary anew, so threads and heap use left by earlier
	// tests do not carry over into it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(fg_RaiseWithTheHeapExhausted(), testing::ExitedWithCode(3), "");
}
#endif
