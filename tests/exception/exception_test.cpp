#include "vyr/exception/exception.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr;

TEST(Exception, CatchesThroughTheClassTree)
{
	try
	{
		VYR_THROW(NContainer::CExceptionListBoundCheck, "Tried to access element outside list");
	}
	catch (NException::CException const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionListBoundCheck");
		EXPECT_STREQ(Exception.f_GetMessageText(), "Tried to access element outside list");
		return;
	}
	FAIL();
}

TEST(Exception, LongMessagesSurviveCopies)
{
	std::string Long(300, 'x');
	NException::CExceptionMemory Original(__FILE__, __LINE__, "f", Long.c_str());
	NException::CExceptionMemory Copy(Original);
	EXPECT_EQ(Long, Copy.f_GetMessageText());
}
