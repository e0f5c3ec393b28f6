/*
 * Exercises TCFunction through its life: empty, filled, copied, moved, assigned over, cleared and
 * destroyed. Captured CCounter objects keep a static tally of live instances, which the
 * FunctionTest fixture zeroes before a test and expects back at zero afterwards, so a leak or a
 * double destruction shows up even where no test body looks for it. The remaining tests cover how
 * arguments and results travel through the call, and what happens when the held callable cannot be
 * copied.
 */
#include "vyr/functional/function.h"
#include "vyr/exception/exception.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

using namespace NVyr;
using NFunctional::TCFunction;

namespace
{
	// Counts constructions and destructions of captured state.
	struct CCounter
	{
		static inline int ms_Live = 0;
		static inline int ms_Copies = 0;
		static inline int ms_Destroys = 0;

		CCounter() { ++ms_Live; }
		CCounter(CCounter const &) noexcept
		{
			++ms_Live;
			++ms_Copies;
		}
		// A move adds a live object but no copy; the moved-from object still runs its destructor,
		// so the tally balances.
		CCounter(CCounter &&) noexcept { ++ms_Live; }
		~CCounter()
		{
			--ms_Live;
			++ms_Destroys;
		}
	};

	class FunctionTest : public ::testing::Test
	{
	protected:
		// The counters are static and outlive a test, so one test's leftovers would fail the next
		// without this reset.
		void SetUp() override { CCounter::ms_Live = CCounter::ms_Copies = CCounter::ms_Destroys = 0; }
		void TearDown() override { EXPECT_EQ(CCounter::ms_Live, 0) << "captured state leaked or destroyed twice"; }
	};

	// Checks the three signs of emptiness together: the flag, the shared null invoker, and the
	// exception with its exact texts. Taking a const reference lets callers pass a temporary.
	void fg_ExpectEmptyCallRaises(TCFunction<int(int)> const &_Function)
	{
		EXPECT_TRUE(_Function.f_IsEmpty());
		EXPECT_EQ(_Function.f_GetInvoker(), TCFunction<int(int)>::fs_GetNullInvoker());
		try
		{
			_Function(1);
			// Reached only when the empty call returns normally, which would otherwise pass
			// unnoticed.
			ADD_FAILURE() << "no exception";
		}
		catch (NException::CExceptionBadFunctionCall const &Exception)
		{
			EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionBadFunctionCall");
			EXPECT_STREQ(Exception.f_GetMessageText(), "Trying to call an empty TCFunction");
			EXPECT_STREQ(Exception.f_GetFunction(), "NVyr::NFunctional::NPrivate::CNullFunctionImpl::operator ()");
		}
	}
}

// The size is the same for both signatures, with the 24 inline bytes included; larger callables go
// to the heap and do not enlarge the object.
static_assert(sizeof(TCFunction<void()>) == 40);
static_assert(sizeof(TCFunction<std::string(std::string const &, int)>) == 40);

TEST_F(FunctionTest, EmptyFunctionObjects)
{
	TCFunction<int(int)> Empty;
	fg_ExpectEmptyCallRaises(Empty);
	TCFunction<int(int)> CopyOfEmpty(Empty);
	fg_ExpectEmptyCallRaises(CopyOfEmpty);
	TCFunction<int(int)> MovedEmpty(std::move(Empty));
	fg_ExpectEmptyCallRaises(MovedEmpty);

	// A null function pointer must give an empty function, not a callable that jumps to address
	// zero when called.
	int (*pNull)(int) = nullptr;
	fg_ExpectEmptyCallRaises(TCFunction<int(int)>(pNull));

	TCFunction<int(int)> Assigned([](int _X) { return _X + 1; });
	Assigned = CopyOfEmpty;
	fg_ExpectEmptyCallRaises(Assigned);

	// Each signature has its own null invoker.
	EXPECT_NE(reinterpret_cast<void *>(TCFunction<int(int)>::fs_GetNullInvoker()), reinterpret_cast<void *>(TCFunction<void()>::fs_GetNullInvoker()));
}

// One fits the 24 inline bytes, the other is held on the heap; both must behave the same.
TEST_F(FunctionTest, SmallAndLargeCapturesCopyMoveAndDestroy)
{
	for (bool bLarge : {false, true})
	{
		SCOPED_TRACE(bLarge ? "large capture" : "small capture");
		CCounter::ms_Copies = CCounter::ms_Destroys = 0;
		{
			TCFunction<std::string(std::string const &)> Function;
			if (bLarge)
			{
				// The 64-byte array alone exceeds the 24 inline bytes and so forces the heap path.
				std::array<char, 64> Big{};
				Big[0] = 'L';
				Function = [Big, Counter = CCounter()](std::string const &_Text) { return _Text + Big[0]; };
			}
			else
				Function = [Prefix = 'S', Counter = CCounter()](std::string const &_Text) { return _Text + Prefix; };
			ASSERT_FALSE(Function.f_IsEmpty());
			// The closure temporary is gone by now, so only the stored capture counts.
			EXPECT_EQ(CCounter::ms_Live, 1);
			char const *pSuffix = bLarge ? "L" : "S";

			TCFunction<std::string(std::string const &)> Copy(Function);
			EXPECT_EQ(CCounter::ms_Live, 2);
			EXPECT_EQ(Copy("x"), std::string("x") + pSuffix);
			EXPECT_EQ(Function("y"), std::string("y") + pSuffix);

			TCFunction<std::string(std::string const &)> Moved(std::move(Function));
			EXPECT_TRUE(Function.f_IsEmpty()) << "moving leaves the source empty";
			// Still two, one in Copy and one in Moved: the move must not leave a third capture
			// alive in Function.
			EXPECT_EQ(CCounter::ms_Live, 2);
			EXPECT_EQ(Moved("z"), std::string("z") + pSuffix);

			Copy = std::move(Moved);
			EXPECT_EQ(CCounter::ms_Live, 1) << "the overwritten callable is destroyed";
			// Self-assignment must not destroy the callable before copying it; the call below
			// proves that it survived.
			auto &Self = Copy;
			Copy = Self;
			EXPECT_EQ(Copy("w"), std::string("w") + pSuffix);
			Copy.f_Clear();
			EXPECT_EQ(CCounter::ms_Live, 0);
			EXPECT_TRUE(Copy.f_IsEmpty());
		}
		EXPECT_EQ(CCounter::ms_Live, 0);
	}
}

TEST_F(FunctionTest, ArgumentsAndResultsPassThrough)
{
	TCFunction<void(int &, std::string)> Append = [](int &_Count, std::string _Text) { _Count += int(_Text.size()); };
	int Count = 1;
	Append(Count, std::string(100, 'a'));
	EXPECT_EQ(Count, 101);

	// The pointer can only be moved, so this compiles and works only if both argument and result
	// are forwarded without a copy.
	TCFunction<std::unique_ptr<int>(std::unique_ptr<int>)> Twice = [](std::unique_ptr<int> _p) {
		*_p *= 2;
		return _p;
	};
	EXPECT_EQ(*Twice(std::make_unique<int>(21)), 42);

	TCFunction<long(int)> Widen = [](int _X) { return _X; }; // result converted to the signature's
	EXPECT_EQ(Widen(-7), -7L);

	// The unary plus turns the lambda into a plain function pointer, the non-null counterpart of
	// pNull above.
	TCFunction<int(int)> FromPointer = +[](int _X) { return _X * 3; };
	EXPECT_EQ(FromPointer(5), 15);
}

TEST_F(FunctionTest, MoveOnlyCallableCannotBeCopied)
{
	// The unique_ptr capture makes the closure move-only. Storing it is allowed; the refusal comes
	// at run time, when a copy is attempted.
	TCFunction<int()> Function = [p = std::make_unique<int>(9)] { return *p; };
	EXPECT_EQ(Function(), 9);
	EXPECT_THROW(TCFunction<int()> Copy(Function), NException::CExceptionBadFunctionCall);
	TCFunction<int()> Target = [] { return 1; };
	EXPECT_THROW(Target = Function, NException::CExceptionBadFunctionCall);
	EXPECT_EQ(Target(), 1) << "a failed copy leaves the destination as it was";
	TCFunction<int()> Moved(std::move(Function));
	EXPECT_EQ(Moved(), 9);
}
