// The words of the interface in English and Simplified Chinese. A user without a locale of their
// own reads Chinese, as new users do.
import { signal } from './state';

const en = {
  appName: 'Files',
  login: 'Log in', logout: 'Log out', username: 'User name', password: 'Password',
  loginFailed: 'The user name or password is not right. Check them and try again.',
  files: 'Files', admin: 'Administration', users: 'Users', settings: 'Settings', webdav: 'WebDAV',
  name: 'Name', size: 'Size', modified: 'Modified', folder: 'Folder',
  emptyFolder: 'This folder is empty. Drop files here or use Upload.',
  upload: 'Upload', uploadFolder: 'Upload folder', newFolder: 'New folder', newFile: 'New file',
  rename: 'Rename', move: 'Move', copy: 'Copy', delete: 'Delete', download: 'Download',
  share: 'Share', open: 'Open', cancel: 'Cancel', save: 'Save', close: 'Close', create: 'Create',
  edit: 'Edit', choose: 'Choose this folder', next: 'Next', previous: 'Previous',
  listView: 'List', gridView: 'Grid', sortBy: 'Sort by', ascending: 'ascending', descending: 'descending',
  search: 'Search', searchHint: 'Search this folder (type:image, "exact words", case:sensitive)',
  searching: 'Searching…', noResults: 'Nothing found.', results: 'results',
  confirmDelete: 'Delete {n} item(s)? This cannot be undone.',
  conflict: '"{name}" already exists here.', replace: 'Replace', skip: 'Skip', keepBoth: 'Keep both',
  applyAll: 'Do this for the rest too',
  uploading: 'Uploading', uploadDone: 'Uploads finished', cancelled: 'Cancelled', failed: 'Failed', skipped: 'Skipped', done: 'Done',
  dropHere: 'Drop files or folders to upload them here',
  selected: '{n} selected', items: '{n} items',
  saved: 'Saved', unsaved: 'Unsaved changes', saving: 'Saving…',
  archive: 'Download as archive', format: 'Format',
  noPreview: 'There is no preview for this kind of file. Download it instead.',
  newName: 'New name', folderName: 'Folder name', fileName: 'File name',
  expires: 'Expires after', never: 'never', hours: 'hours', days: 'days', minutes: 'minutes',
  shareLinks: 'Share links', createLink: 'Create link', copyLink: 'Copy link', copied: 'Copied',
  linkPassword: 'Password', noLinks: 'No links for this item yet.',
  shared: 'Shared with you', enterPassword: 'This link is protected. Enter its password.',
  wrongPassword: 'That password is not right.',
  permissions: 'Permissions', scope: 'Home folder', locale: 'Language', viewMode: 'View',
  lockPassword: 'User may not change the password', newUser: 'New user', admin_: 'Administrator',
  perm_admin: 'Administer', perm_execute: 'Run commands', perm_create: 'Create', perm_rename: 'Rename',
  perm_modify: 'Edit', perm_delete: 'Delete', perm_share: 'Share', perm_download: 'Download',
  keepPassword: 'Leave empty to keep the password', confirmUserDelete: 'Delete the user {name}?',
  createUserDir: 'Make a home folder for each new user', defaults: 'Defaults for new users',
  rules: 'Rules', rulesHint: 'One per line: "allow PATH", "deny PATH", "allow regex PATTERN" or "deny regex PATTERN"',
  shell: 'Shell', shellHint: 'Run hook commands through this shell, e.g. "/bin/sh -c" (empty: run directly)',
  hooks: 'Commands run around file actions', hooksHint: 'One command per line',
  webdavOn: 'WebDAV at /sync is on', webdavOff: 'WebDAV at /sync is off', address: 'Address',
  peer: 'Credentials for mobile clients', peerId: 'Peer id',
  language: 'Language',
  err_network: 'The file service cannot be reached. Check that it is running, then try again.',
  err_401: 'Your session has ended. Log in again.',
  err_403: 'You are not allowed to do this. Ask an administrator for the permission.',
  err_404: 'This item does not exist any more. It may have been moved or deleted; reload the folder.',
  err_405: 'This action is not possible here.',
  err_409: 'An item with this name already exists. Choose another name.',
  err_413: 'This is too large for the server.',
  err_route: 'This feature is not available on this server yet.',
  err_500: 'The server could not do this: {detail}. Try again; if it keeps failing, look at the daemon\'s log.',
  err_other: 'Something went wrong ({detail}). Try again.',
  loading: 'Loading…', retry: 'Try again', home: 'Home', skipToContent: 'Skip to the files',
  selectHint: 'Click to select, double-click or Enter to open; Shift and Ctrl select more.',
  working: 'Working…', actions: 'Actions', clipboard: '{n} item(s) to paste', paste: 'Paste here',
};

type Words = typeof en;
export type WordKey = keyof Words;

const zh: Words = {
  appName: '文件',
  login: '登录', logout: '退出登录', username: '用户名', password: '密码',
  loginFailed: '用户名或密码不正确，请检查后重试。',
  files: '文件', admin: '管理', users: '用户', settings: '设置', webdav: 'WebDAV',
  name: '名称', size: '大小', modified: '修改时间', folder: '文件夹',
  emptyFolder: '此文件夹为空。可将文件拖到这里，或点击“上传”。',
  upload: '上传', uploadFolder: '上传文件夹', newFolder: '新建文件夹', newFile: '新建文件',
  rename: '重命名', move: '移动', copy: '复制', delete: '删除', download: '下载',
  share: '分享', open: '打开', cancel: '取消', save: '保存', close: '关闭', create: '创建',
  edit: '编辑', choose: '选择此文件夹', next: '下一个', previous: '上一个',
  listView: '列表', gridView: '网格', sortBy: '排序', ascending: '升序', descending: '降序',
  search: '搜索', searchHint: '在此文件夹中搜索（type:image、"精确词语"、case:sensitive）',
  searching: '正在搜索…', noResults: '没有找到。', results: '个结果',
  confirmDelete: '删除 {n} 项？此操作无法撤销。',
  conflict: '此处已有“{name}”。', replace: '替换', skip: '跳过', keepBoth: '保留两者',
  applyAll: '其余的也这样处理',
  uploading: '正在上传', uploadDone: '上传完成', cancelled: '已取消', failed: '失败', skipped: '已跳过', done: '完成',
  dropHere: '将文件或文件夹拖放到此处上传',
  selected: '已选 {n} 项', items: '{n} 项',
  saved: '已保存', unsaved: '有未保存的修改', saving: '正在保存…',
  archive: '打包下载', format: '格式',
  noPreview: '此类文件无法预览，请下载后查看。',
  newName: '新名称', folderName: '文件夹名称', fileName: '文件名',
  expires: '有效期', never: '永久', hours: '小时', days: '天', minutes: '分钟',
  shareLinks: '分享链接', createLink: '创建链接', copyLink: '复制链接', copied: '已复制',
  linkPassword: '密码', noLinks: '此项还没有分享链接。',
  shared: '分享给你的内容', enterPassword: '此链接受密码保护，请输入密码。',
  wrongPassword: '密码不正确。',
  permissions: '权限', scope: '主文件夹', locale: '语言', viewMode: '视图',
  lockPassword: '用户不能修改密码', newUser: '新建用户', admin_: '管理员',
  perm_admin: '管理', perm_execute: '运行命令', perm_create: '创建', perm_rename: '重命名',
  perm_modify: '编辑', perm_delete: '删除', perm_share: '分享', perm_download: '下载',
  keepPassword: '留空则保留原密码', confirmUserDelete: '删除用户 {name}？',
  createUserDir: '为每个新用户创建主文件夹', defaults: '新用户的默认设置',
  rules: '规则', rulesHint: '每行一条：“allow 路径”、“deny 路径”、“allow regex 表达式”或“deny regex 表达式”',
  shell: 'Shell', shellHint: '通过此 shell 运行钩子命令，例如 "/bin/sh -c"（留空则直接运行）',
  hooks: '文件操作前后运行的命令', hooksHint: '每行一条命令',
  webdavOn: '/sync 的 WebDAV 已开启', webdavOff: '/sync 的 WebDAV 已关闭', address: '地址',
  peer: '移动客户端的凭据', peerId: '对端 ID',
  language: '语言',
  err_network: '无法连接文件服务。请确认它正在运行，然后重试。',
  err_401: '登录已过期，请重新登录。',
  err_403: '你没有执行此操作的权限，请向管理员申请。',
  err_404: '此项已不存在，可能已被移动或删除；请刷新文件夹。',
  err_405: '此处无法执行该操作。',
  err_409: '已存在同名项目，请换一个名称。',
  err_413: '内容太大，服务器无法接收。',
  err_route: '此服务器暂不支持该功能。',
  err_500: '服务器无法完成此操作：{detail}。请重试；如果仍然失败，请查看守护进程日志。',
  err_other: '出现问题（{detail}），请重试。',
  loading: '正在加载…', retry: '重试', home: '主页', skipToContent: '跳到文件列表',
  selectHint: '单击选择，双击或按 Enter 打开；按住 Shift 或 Ctrl 可多选。',
  working: '正在处理…', actions: '操作', clipboard: '{n} 项待粘贴', paste: '粘贴到此处',
};

export const locales: Record<string, { label: string; words: Words }> = {
  'zh-cn': { label: '简体中文', words: zh },
  en: { label: 'English', words: en },
};

export const locale = signal('zh-cn');

// The word for key in the current language, with {name} placeholders filled in.
export function t(key: WordKey, vars: Record<string, string | number> = {}): string {
  const words = (locales[locale.value] ?? locales['zh-cn']).words;
  return words[key].replace(/\{(\w+)\}/g, (_, k: string) => String(vars[k] ?? ''));
}

export function setLocale(code: string) {
  locale.value = locales[code] ? code : 'zh-cn';
  document.documentElement.lang = locale.value === 'en' ? 'en' : 'zh-CN';
}
