// The source of the test executables' shared precompiled header (tests/CMakeLists.txt): the
// header is built with this object, which holds nothing else.
