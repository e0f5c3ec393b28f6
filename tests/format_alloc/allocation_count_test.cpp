// The fixed outputs allocate nothing while the arguments fit the format object (16 slots, 64 arena words);
// beyond that they take exactly the holder and slot blocks they need.

#include "tests/common/temp_folder.h"
#include "vyr/file/file.h"
#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/time/format_time_for_file_name.h"
#include "vyr/sys/system_call_error.h"
#include "vyr/process_wide/system.h"
#include "vyr/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
	thread_local bool gt_bCounting = false;
	thread_local int gt_nAllocations = 0;
	thread_local int gt_nDefaultHeapAllocations = 0;

	void fg_Count(bool _bDefaultHeap)
	{
		if (gt_bCounting)
		{
			++gt_nAllocations;
			gt_nDefaultHeapAllocations += _bDefaultHeap;
		}
	}

	// Counts the allocations made while _fWork runs, from both heaps or from the default heap alone. The
	// default heap's inline front door (vyr/mem/heap_front.h) serves strings' small blocks from the thread's
	// front cache without the counted call: the cache is returned first, and the thread's record reads as
	// past its exit meanwhile, so that nothing refills it and every block goes through the counted call.
	template <typename t_FWork>
	int fg_CountAllocations(t_FWork &&_fWork, bool _bDefaultHeapOnly = false)
	{
		NVyr::NMem::CHeapThread &Thread = NVyr::NMem::NHeapDetail::t_HeapThread;
		NVyr::CSystem::fs_Get().m_DefaultHeap.f_FlushThreadCache();
		void *pHeap = std::exchange(Thread.m_pHeap, NVyr::NMem::CHeapThread::mc_Exited);
		gt_nAllocations = 0;
		gt_nDefaultHeapAllocations = 0;
		gt_bCounting = true;
		_fWork();
		gt_bCounting = false;
		Thread.m_pHeap = pHeap;
		return _bDefaultHeapOnly ? gt_nDefaultHeapAllocations : gt_nAllocations;
	}
}

extern "C"
{
	void *__real__ZN4NVyr4NMem15CAllocator_Heap8fs_AllocERm(size_t &_Size);
	void *__real__ZN4NVyr4NMem25CAllocator_NonTrackedHeap8fs_AllocERm(size_t &_Size);

	void *__wrap__ZN4NVyr4NMem15CAllocator_Heap8fs_AllocERm(size_t &_Size)
	{
		fg_Count(true);
		return __real__ZN4NVyr4NMem15CAllocator_Heap8fs_AllocERm(_Size);
	}
	void *__wrap__ZN4NVyr4NMem25CAllocator_NonTrackedHeap8fs_AllocERm(size_t &_Size)
	{
		fg_Count(false);
		return __real__ZN4NVyr4NMem25CAllocator_NonTrackedHeap8fs_AllocERm(_Size);
	}
}

using namespace NVyr;
using namespace NVyr::NStr;

TEST(FormatAllocation, CounterSeesTheHeap)
{
	EXPECT_EQ(fg_CountAllocations([] { CStr Str("counted"); }), 1);
}

TEST(FormatAllocation, FixedOutputsAllocateNothing)
{
	uint64_t Address = 0x7FF012345678;
	uint32_t Code = 5;
	mint Width = 16;
	int32_t Negative = -42;
	CStrFixed256 SystemText;
	SystemText = "The system cannot find the file specified.";
	CStrNonTracked NonTracked("non-tracked");
	char const *pText = "text";
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CStrFixed256> Format("Linux returned an error from mmap: {} 0x{nfh,sj8,sf0} {cu} {sj10,a-2} {} {}");
		auto Out = Format.f_AddArg(SystemText).f_AddArg(Code).f_AddArg(NonTracked).f_AddArg(Negative).f_AddArg(pText).f_AddArg(Address).f_GetStr();
		EXPECT_GT(Out.f_GetLength(), 100);
	}),
		0);
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CStrFixed17> Format("{nh,sf0,sj*1}");
		auto Out = Format.f_AddArg(Address).f_AddArg(Width).f_GetStr();
		EXPECT_EQ(Out.f_GetLength(), 16);
	}),
		0);
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CWStrFixed128> Format(u"VyrAssertAtom{} {l1073741823} {a+1073741823} {a-*2,l*2}");
		mint Huge = INT64_MAX;
		Format.f_AddArg(Address).f_AddArg(Code).f_AddArg(Huge);
		auto Out = Format.f_GetStr();
		EXPECT_EQ(Out.f_GetLength(), 127);
	}),
		0);
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CStrFixed64> Format("{}");
		auto Out = Format.f_AddArg(CStrFormatUInt64ByValue{Address}).f_GetStr();
		EXPECT_EQ(Out.f_GetLength(), 16);
	}),
		0);
}

TEST(FormatAllocation, ArgumentsBeyondTheObjectTakeOneBlockEach)
{
	std::vector<uint32_t> Values(40, 1);
	// 16 arguments: none; the 17th moves the slots into a spill block.
	auto fRender = [&](size_t _nArgs) {
		return fg_CountAllocations([&] {
			TCFormat<CStrFixed256> Format("{}");
			for (size_t i = 0; i < _nArgs; ++i)
				Format.f_AddArg(Values[i]);
			EXPECT_EQ(Format.f_GetStr().f_GetLength(), 1);
		});
	};
	EXPECT_EQ(fRender(16), 0);
	EXPECT_EQ(fRender(17), 1);
	// 21 holders fill the arena; the 22nd is a heap block.
	EXPECT_EQ(fRender(21), 1);
	EXPECT_EQ(fRender(22), 2);
	// The spill block doubles at 33: two spill blocks, and holders 22 to 33.
	EXPECT_EQ(fRender(33), 2 + 12);
}

TEST(FormatAllocation, DynamicOutputAllocatesOnlyItsString)
{
	int32_t Hours = 7, Minutes = 5, Seconds = 9, Milliseconds = 42;
	CStr Text("Client 3 connected");
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CStrTraits_CStr> Format("{sj2,sf0}:{sj2,sf0}:{sj2,sf0}.{sj3,sf0}: {}");
		CStr Out = Format.f_AddArg(Hours).f_AddArg(Minutes).f_AddArg(Seconds).f_AddArg(Milliseconds).f_AddArg(Text).f_GetStr();
		EXPECT_EQ(Out, "07:05:09.042: Client 3 connected");
	}),
		1);
}

TEST(FormatAllocation, HostileValuesDoNotGrowTheOutput)
{
	// Negative "*" widths and offsets give no field: the output's one small block, not about 2^30 units.
	int32_t Value = 7;
	mint Negative = -1;
	mint Minimum = INT64_MIN;
	for (char const *pFormat : {"{l*1}{l*2}", "{a+*1,l*2}{a-*2,sj*1}", "{sj*1,sf0}{sz*2}", "{*1}{*2}"})
	{
		EXPECT_EQ(fg_CountAllocations([&] {
			TCFormat<CStrTraits_CStr> Format(pFormat);
			CStr Out = Format.f_AddArg(Value).f_AddArg(Negative).f_AddArg(Minimum).f_GetStr();
			EXPECT_LE(Out.f_GetLength(), 64) << pFormat;
		}),
			1)
			<< pFormat;
	}
}

TEST(FormatAllocation, DoublesUseTheHeapOnlyForLongPadding)
{
	// Any value, subnormals and expressions included, formats on the stack; counts that pad hundreds of
	// zeros take one work area (freed again: asan) and one more for 16-bit outputs.
	double Values[] = {2.5, -1e-300, 4.9406564584124654e-324, 1.7976931348623157e308};
	for (double Value : Values)
	{
		EXPECT_EQ(fg_CountAllocations([&] {
			TCFormat<CStrFixed256> Format("{} {0,FFE,FDB,FSD} {0,xpr($*2+(1/0)),FE20}");
			EXPECT_GT(Format.f_AddArg(Value).f_GetStr().f_GetLength(), 5);
		}),
			0)
			<< Value;
	}
	double Value = 1.5;
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CStrFixed256> Format("{,FE500}");
		EXPECT_EQ(Format.f_AddArg(Value).f_GetStr().f_GetLength(), 255);
	}),
		1);
	EXPECT_EQ(fg_CountAllocations([&] {
		TCFormat<CWStrFixed128> Format(u"{,FE600}");
		EXPECT_EQ(Format.f_AddArg(Value).f_GetStr().f_GetLength(), 127);
	}),
		2);
}

TEST(FormatAllocation, FailureAndCrashPathTextsStayOffTheDefaultHeap)
{
	// The heaps raise with the system-call message while they may be out of memory: no heap at all.
	std::string ErrorText(300, 'e');
	EXPECT_EQ(fg_CountAllocations([&] {
		NVyr::NStr::CStrFixed256 Message = NVyr::NSys::fg_SystemCallErrorMessage("mmap", ErrorText.c_str());
		EXPECT_EQ(Message.f_GetLength(), 255);
	}),
		0);
	// The crash reporter names files with the time: its one block is non-tracked.
	NVyr::NTime::CTime Time(NVyr::NTime::CTime::mc_CalendarOrigin + 63555555555, 12345);
	EXPECT_EQ(fg_CountAllocations([&] { EXPECT_FALSE(NVyr::NMisc::fg_FormatTimeForFileName(Time).f_IsEmpty()); }, true), 0);
	EXPECT_EQ(fg_CountAllocations([&] { (void)NVyr::NMisc::fg_FormatTimeForFileName(Time); }), 1);
}

TEST(FormatAllocation, NonTrackedFileCallsStayOffTheDefaultHeap)
{
	// The crash log and the log files open, write, test and create directories from the non-tracked heap,
	// their failure messages included.
	NVyrTest::CTempFolder Temp;
	std::string const Directory = Temp.f_Path().string();
	CStrNonTracked Folder((Directory + "/a/b").c_str());
	CStrNonTracked File((Directory + "/a/b/crash.txt").c_str());
	CStrNonTracked Text("crash report");
	CStrNonTracked Missing((Directory + "/none/x").c_str());
	EXPECT_EQ(fg_CountAllocations(
				  [&] {
					  NSys::NFile::fg_CreateDirectoryHelper(Folder);
					  NFile::fg_WriteUTF8FileWithBOM(File, Text);
					  EXPECT_TRUE(NSys::NFile::fg_Exists(File, 0x20));
					  NFile::CFile Log;
					  EXPECT_THROW(Log.f_OpenNonTracked(Missing, NFile::EFileOpen(0x1984)), NFile::CExceptionFile);
					  NSys::NFile::fg_Delete(File);
				  },
				  true),
		0);
}
