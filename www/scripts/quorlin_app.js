// The application module "app": its libraries, configuration and start-up work.

/* global angular, FastClick, window, document */

var quorlin_app = angular.module('app', [
  'angular-carousel', 'toaster', 'ngSanitize', 'ngTouch', 'tmh.dynamicLocale', 'ngCookies',
  'pascalprecht.translate'
]);

quorlin_app.constant('LOCALES', { locales: { en_US: 'English' }, preferredLocale: 'en_US' });

// Width below which the page shows one view at a time.
var quorlin_small_screen_limit = 700;

// The two texts the frame itself shows (the update toast).
var quorlin_frame_keys = ['_you_need_to_update_zelk_title', '_you_need_to_update_zelk_description'];

quorlin_app.config(['$compileProvider', '$translateProvider', function ($compileProvider, $translateProvider) {
  // The page's own pictures resolve to qrc: addresses, thumbnails to the local
  // server, and some pictures are data: addresses: image sources of any scheme show.
  $compileProvider.imgSrcSanitizationTrustedUrlList(/^\s*.*?:/);
  $translateProvider.useStaticFilesLoader({ prefix: 'resources/locale-', suffix: '.json' });
  // The chosen language lives in local storage (a cookie where there is none).
  $translateProvider.useLocalStorage();
  $translateProvider.preferredLanguage('en_US');
  $translateProvider.useSanitizeValueStrategy('escape');
  $translateProvider.useMissingTranslationHandlerLog();
}]);

quorlin_app.run(['$rootScope', '$window', '$timeout', '$http', '$translate', 'quorlin_config', 'ZelkDevice', 'ZelkUtils',
  function ($rootScope, $window, $timeout, $http, $translate, quorlin_config, ZelkDevice, ZelkUtils) {
    $rootScope.translations = {};
    FastClick.attach(document.body);

    function small_screen() { return $window.innerWidth < quorlin_small_screen_limit; }
    $rootScope.small_screen = small_screen();
    angular.element($window).on('resize', function () {
      $timeout(function () { $rootScope.small_screen = small_screen(); });
    });
    // A change of layout starts over at the start view of the other layout, but
    // an open chat stays open there, and files waiting for receivers stay shown.
    $rootScope.$watch('small_screen', function (now, before) {
      if (now === before || $rootScope.page === 'peerview' || $rootScope.page === 'pending_files') return;
      $rootScope.switch_page('');
    });

    $rootScope.page = '';
    // The view that the pending-files layer covers: it stays built beneath, so that
    // closing the layer returns to it as it was (an open chat with its typed text).
    $rootScope.page_under = '';
    $rootScope.shown_page = function () {
      return $rootScope.page === 'pending_files' ? $rootScope.page_under : $rootScope.page;
    };
    $rootScope.switch_page = function (name) {
      $timeout(function () { $rootScope.page = name; });
    };

    $rootScope.check_updates = function () {
      ZelkDevice.update($rootScope);
      if (!quorlin_config.api_endpoint) return;
      $http.post(quorlin_config.api_endpoint + '/check_updates', JSON.stringify({ os: ZelkDevice.get().os }), {
        headers: { 'Content-Type': 'text/plain' },
        transformRequest: angular.identity
      }).then(function (response) {
        var version = angular.isObject(response.data) ? response.data.app_version : undefined;
        ZelkDevice.set_latest_app_version(version);
        $rootScope.$broadcast('latest_app_version', { version: version });
        if (ZelkDevice.get().newer_version_found) {
          ZelkUtils.toast('warning', $rootScope.translations._you_need_to_update_zelk_title,
                          $rootScope.translations._you_need_to_update_zelk_description, -1);
        }
      }, function () { /* no answer: nothing to tell */ });
    };

    function load_frame_texts() {
      document.documentElement.lang = String($translate.use() || 'en_US').replace('_', '-');
      $translate(quorlin_frame_keys).then(function (texts) { $rootScope.translations = texts; },
                                          function (texts) { $rootScope.translations = texts; });
    }
    // A stored language whose table does not load gives way to English.
    $translate.onReady().then(load_frame_texts, function () {
      $translate.use('en_US').then(load_frame_texts);
    });
    $rootScope.$on('$translateChangeSuccess', load_frame_texts);

    ZelkUtils.on_native($rootScope, 'mirror_notification', function (event) {
      var body = [event.title, event.description].filter(function (text) { return !!text; }).join(' ');
      ZelkUtils.toast('warning', event.alias, body, 2000);
    });
    // The desktop gave up on a file after taking it (no program for it).
    ZelkUtils.on_native($rootScope, 'open_failed', function (event) {
      ZelkUtils.desktop_failed(event.what, event.reason);
    });
    ZelkUtils.on_native($rootScope, 'folder_access_error', function (event) {
      ZelkUtils.toast('error', 'Folder access error', 'Add this folder in your Zelk settings -- ' + event.folder, -1);
    });

    ZelkDevice.update($rootScope);
    $timeout($rootScope.check_updates, 1000);
  }]);
