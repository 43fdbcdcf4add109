/*
 * Placeholder test for the sorting settings sheet; it checks nothing yet.
 */
#include <gtest/gtest.h>
TEST(SortingSheet, Placeholder) {}
