// The precompiled header of every test executable: the libraries' one and GoogleTest with GoogleMock.
#pragma once
#ifdef __cplusplus

#include "ward_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#endif
