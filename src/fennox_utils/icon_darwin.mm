#include "fennox_utils/os.h"

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <mutex>

namespace fennox_utils {
namespace {

void setIcon(const char* folder, const char* iconFile) {
  @autoreleasepool {
    NSError* error = nil;
    NSData* data = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:iconFile]
                                          options:0
                                            error:&error];
    if (data == nil) {
      NSLog(@"call dataWithContentsOfFile error: %@", [error localizedDescription]);
      return;
    }
    NSImage* image = [[NSImage alloc] initWithData:data];
    [[NSWorkspace sharedWorkspace] setIcon:image
                                   forFile:[NSString stringWithUTF8String:folder]
                                   options:NSExcludeQuickDrawElementsIconCreationOption];
  }
}

}  // namespace

void SetFolderIcon(const std::string& folder, const std::string& iconFile) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  setIcon(folder.c_str(), iconFile.c_str());
}

}  // namespace fennox_utils
