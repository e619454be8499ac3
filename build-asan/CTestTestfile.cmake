# CMake generated Testfile for 
# Source directory: /work/wt/mix
# Build directory: /work/wt/mix/build-asan
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("tools")
subdirs("data")
subdirs("tests")
