// The labels of the fourteen resource-usage rows, in the order -l writes them,
// as the tests expect them to read.
#pragma once

inline constexpr const char* kRowLabels[14] = {"maximum resident set size",
                                               "average shared memory size",
                                               "average unshared data size",
                                               "average unshared stack size",
                                               "page reclaims",
                                               "page faults",
                                               "swaps",
                                               "block input operations",
                                               "block output operations",
                                               "messages sent",
                                               "messages received",
                                               "signals received",
                                               "voluntary context switches",
                                               "involuntary context switches"};
