#import "FinderSync.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#import "Utils.h"

#include "core/settings.h"
#include "finder/menu_action.h"
#include "finder/monitor.h"

static NSString* const kDarkIconPath =
    @"/Applications/Fennox.app/Contents/Resources/assets/extra/app_menu_dark.png";
static NSString* const kBritIconPath =
    @"/Applications/Fennox.app/Contents/Resources/assets/extra/app_menu_brit.png";

@implementation FinderSync {
  // Set when the object is being destroyed: the monitor stops at its next pass.
  std::atomic<bool> quitThread;
  // Signalled by the monitor when it sees quitThread.
  dispatch_semaphore_t quitSem;
  NSImage* darkIconImage;
  NSImage* britIconImage;
  // The daemon's socket (service.sock in the run directory, /var/run/tarnwell by default).
  std::unique_ptr<finder::ServicesClient> socketClient;
}

- (instancetype)init {
  self = [super init];
  if (self == nil) return nil;
  NSLog(@"%s launched from %@ ; compiled at %s", __PRETTY_FUNCTION__,
        [[NSBundle mainBundle] bundlePath], __DATE__ " " __TIME__);
  quitThread = false;
  quitSem = dispatch_semaphore_create(0);
  // A missing file leaves the image nil: the menu item then has no icon.
  darkIconImage = [[NSImage alloc] initWithContentsOfFile:kDarkIconPath];
  britIconImage = [[NSImage alloc] initWithContentsOfFile:kBritIconPath];
  socketClient = std::make_unique<finder::ServicesClient>(finder::SocketPathIn(core::RunDir()));
  [self scheduleMonitor];
  return self;
}

// Runs the next pass on a fresh background thread. The thread holds the object only weakly, so
// Finder can destroy it between passes; the pass after that finds nothing and the loop ends.
- (void)scheduleMonitor {
  __weak FinderSync* weakSelf = self;
  [NSThread detachNewThreadWithBlock:^{
    [weakSelf monitor];
  }];
}

// One pass: Finder's monitored folders become the services' folders when they differ; while the
// daemon cannot be asked they stay as they are.
- (void)monitor {
  if (quitThread) {
    dispatch_semaphore_signal(quitSem);
    return;
  }
  finder::ServicesResult services = [Utils getServices:*socketClient];
  FIFinderSyncController* controller = [FIFinderSyncController defaultController];
  std::set<std::string> current;
  for (NSURL* url in controller.directoryURLs) {
    if (url.path != nil) current.insert(url.path.UTF8String);
  }
  if (auto folders = finder::MonitoredFoldersUpdate(services, current, [Utils logger])) {
    NSMutableSet<NSURL*>* urls = [NSMutableSet setWithCapacity:folders->size()];
    for (const std::string& folder : *folders) {
      [urls addObject:[NSURL fileURLWithPath:@(folder.c_str()) isDirectory:YES]];
    }
    controller.directoryURLs = urls;
  }
  [NSThread sleepForTimeInterval:std::chrono::duration<double>(finder::kMonitorInterval).count()];
  [self scheduleMonitor];
}

- (BOOL)isDarkMode {
  if (@available(macOS 10.14, *)) {
    return [[NSAppearance currentAppearance].name isEqualToString:NSAppearanceNameDarkAqua];
  }
  return NO;
}

- (NSMenu*)menuForMenuKind:(FIMenuKind)whichMenu {
  NSMenu* menu = [[NSMenu alloc] initWithTitle:@""];
  NSMenuItem* item = [menu addItemWithTitle:@(finder::kMenuTitle)
                                     action:@selector(onMenuClicked:)
                              keyEquivalent:@""];
  if (britIconImage != nil) item.image = [self isDarkMode] ? darkIconImage : britIconImage;
  return menu;
}

- (IBAction)onMenuClicked:(id)sender {
  FIFinderSyncController* controller = [FIFinderSyncController defaultController];
  finder::Selection selection;
  if (NSString* targeted = controller.targetedURL.path; targeted != nil) {
    selection.targeted = std::string(targeted.UTF8String);
  }
  if (NSArray<NSURL*>* selected = controller.selectedItemURLs; selected != nil) {
    selection.selected.emplace();
    for (NSURL* url in selected) {
      if (url.path == nil) {
        selection.selected->push_back(std::nullopt);
      } else {
        selection.selected->push_back(std::string(url.path.UTF8String));
      }
    }
  }
  finder::LogFn log = [Utils logger];
  std::optional<finder::LaunchRequest> request = finder::SelectionRequest(selection, log);
  if (!request) {
    NSLog(@"%s nothing to open", __PRETTY_FUNCTION__);
    return;
  }
  finder::MatchService(*request, [Utils getServices:*socketClient], log);
  NSURL* url = [NSURL URLWithString:@(finder::LauncherUrl(*request).c_str())];
  [[NSWorkspace sharedWorkspace] openURL:url];
}

// Never blocks: the wait's deadline has passed already, and the monitor ends at its next pass.
- (void)dealloc {
  quitThread = true;
  dispatch_semaphore_wait(quitSem, DISPATCH_TIME_NOW);
}

@end
