#include <gtest/gtest.h>
int x;
TEST(X,Y){}
