// The shared library is the face archive as a whole; see CMakeLists.txt.
