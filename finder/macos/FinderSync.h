// The Finder Sync extension: Finder watches the daemon's published folders, and its context
// menus get one item that opens the desktop application on the chosen service and paths.
#import <Cocoa/Cocoa.h>
#import <FinderSync/FinderSync.h>

@interface FinderSync : FIFinderSync
@end
